// What the portable and the AVX2 code of ML-DSA-65 share: the modulus, the powers of zeta, and
// the AVX2 forms of the polynomial kernels. Internal to pqc/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::pqc::mldsa65 {

inline constexpr std::int32_t kQ = 8380417;
inline constexpr std::size_t kN = 256;
inline constexpr std::int32_t kZeta = 1753;  // a primitive 512th root of unity modulo q

constexpr std::int64_t pow_mod(std::int64_t b, std::int64_t e) {
  std::int64_t r = 1;
  b %= kQ;
  for (; e > 0; e >>= 1) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
  }
  return r;
}

constexpr unsigned bit_rev8(unsigned m) {
  unsigned r = 0;
  for (unsigned b = 0; b < 8; ++b) r |= ((m >> b) & 1) << (7 - b);
  return r;
}

// The AVX2 kernels, on polynomials of 256 coefficients. Their products in the NTT domain carry
// the factor 2^-32 of Montgomery's multiplication, which their inverse transform removes; the
// portable products carry another factor, removed by the portable inverse, so a product must be
// transformed back on the path that made it. Call them only when use_avx2().
namespace avx2 {

// NTT in place: coefficients below 2^23 in absolute value grow to below 9q.
void ntt(std::int32_t p[kN]);

// NTT^-1 in place of products (or sums of them reduced below q in absolute value); outputs
// below q in absolute value.
void ntt_inverse(std::int32_t p[kN]);

// out = a o b in the NTT domain, below q in absolute value, for factors below 9q.
void multiply(const std::int32_t a[kN], const std::int32_t b[kN], std::int32_t out[kN]);

// out += a o b.
void multiply_add(const std::int32_t a[kN], const std::int32_t b[kN], std::int32_t out[kN]);

// out = the sum over j < n of a[j] o b[j], reduced below q in absolute value for ntt_inverse(),
// for n below 16.
void dot_product(const std::int32_t* const a[], const std::int32_t* const b[], std::size_t n,
                 std::int32_t out[kN]);

// RejNTTPoly's rejection step on whole groups of 24 bytes: appends the 23-bit values below q to
// out[n..] while 8 or more remain to fill, and returns the bytes it used; the portable step
// continues from there.
std::size_t rej_uniform(std::int32_t out[kN], std::size_t& n, const std::uint8_t* bytes,
                        std::size_t len);

// RejBoundedPoly's step for eta = 4 likewise, on groups of 4 bytes: appends 4 - b for the
// half-bytes b below 9.
std::size_t rej_eta(std::int32_t out[kN], std::size_t& n, const std::uint8_t* bytes,
                    std::size_t len);

}  // namespace avx2
}  // namespace qm::pqc::mldsa65
