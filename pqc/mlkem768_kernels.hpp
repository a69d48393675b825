// What the portable and the AVX2 code of ML-KEM-768 share: the arithmetic modulo q, the tables
// of powers of zeta, and the AVX2 forms of the polynomial kernels. Internal to pqc/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qm::pqc::mlkem768 {

inline constexpr int kN = 256;
inline constexpr int kQ = 3329;
inline constexpr int kK = 3;

namespace arith {

// ---- Arithmetic modulo q -------------------------------------------------------------------
// Montgomery multiplication with R = 2^16 and a Barrett reduction; no divisions or branches.

constexpr std::int32_t mod_q(std::int64_t a) {
  return static_cast<std::int32_t>((a % kQ + kQ) % kQ);
}

constexpr std::int32_t pow_mod_q(std::int32_t b, int e) {
  std::int64_t r = 1;
  for (int i = 0; i < e; ++i) r = r * b % kQ;
  return static_cast<std::int32_t>(r);
}

// q^-1 modulo 2^16 by Newton's iteration, as a signed 16-bit value.
constexpr std::int16_t q_inverse() {
  std::uint32_t inv = kQ;
  for (int i = 0; i < 4; ++i) inv = (inv * (2 - kQ * inv)) & 0xFFFF;
  return static_cast<std::int16_t>(inv);
}
inline constexpr std::int16_t kQinv = q_inverse();
static_assert(((kQinv * kQ) & 0xFFFF) == 1);

inline constexpr std::int32_t kR = mod_q(std::int64_t{1} << 16);  // R mod q

// a·R^-1 mod q, in (-q, q) when |a| < q·2^15.
constexpr std::int16_t montgomery_reduce(std::int32_t a) {
  const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(a) * kQinv);
  return static_cast<std::int16_t>((a - static_cast<std::int32_t>(t) * kQ) >> 16);
}

// a·b·R^-1 mod q.
constexpr std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(static_cast<std::int32_t>(a) * b);
}

// The representative of a in [0, q), for every int16 a: floor(a/q) estimated with
// 20159 = ceil(2^26/q) is exact or one too small, which the final step corrects.
constexpr std::int16_t reduce(std::int16_t a) {
  const std::int32_t t = (static_cast<std::int32_t>(a) * 20159) >> 26;
  std::int16_t r = static_cast<std::int16_t>(a - t * kQ);  // in [0, q]
  r = static_cast<std::int16_t>(r - kQ);
  return static_cast<std::int16_t>(r + ((r >> 15) & kQ));
}

// ---- Tables of powers of zeta = 17 ----------------------------------------------------------

constexpr int bit_rev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// Montgomery form x·R mod q, so that fqmul(table entry, y) = x·y.
constexpr std::int16_t to_montgomery(std::int32_t x) {
  return static_cast<std::int16_t>(mod_q(std::int64_t{x} * kR));
}

// zeta^BitRev7(i), for NTT and NTT^-1.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (int i = 0; i < 128; ++i) z[i] = to_montgomery(pow_mod_q(17, bit_rev7(i)));
  return z;
}

// zeta^(2·BitRev7(i) + 1), for BaseCaseMultiply.
constexpr std::array<std::int16_t, 128> make_gammas() {
  std::array<std::int16_t, 128> g{};
  for (int i = 0; i < 128; ++i) g[i] = to_montgomery(pow_mod_q(17, 2 * bit_rev7(i) + 1));
  return g;
}

inline constexpr auto kZetas = make_zetas();
inline constexpr auto kGammas = make_gammas();

// Multiplying by R^2 mod q through fqmul multiplies by R.
inline constexpr std::int16_t kR2 = static_cast<std::int16_t>(mod_q(std::int64_t{kR} * kR));
// The final scaling of NTT^-1: 128^-1 = 3303, times R^2 (see ntt_inverse).
inline constexpr std::int16_t kInvNttScale =
    static_cast<std::int16_t>(mod_q(std::int64_t{kR2} * 3303));
static_assert(mod_q(128 * 3303) == 1);

// Compress_d(x) = round(2^d x / q) mod 2^d for x in [0, q), rounding halves up, as
// ((x K + B) >> 19) mod 2^d in 32-bit arithmetic with K = round(2^(19 + d) / q) and B the least
// offset that makes the quotient right for every x (there is one for d = 1, 4 and 10; mlkem768.cpp
// checks every x against the definition).
inline constexpr int kCompressShift = 19;

struct CompressFormula {
  std::uint32_t factor;  // K
  std::uint32_t offset;  // B
};

constexpr CompressFormula compress_formula(int d) {
  const auto factor =
      static_cast<std::uint32_t>(((std::int64_t{1} << (kCompressShift + d)) + kQ / 2) / kQ);
  std::int64_t least = 0;
  for (std::int64_t x = 0; x < kQ; ++x) {
    const std::int64_t rounded = ((x << (d + 1)) + kQ) / (2 * kQ);
    const std::int64_t need = (rounded << kCompressShift) - x * factor;
    if (need > least) least = need;
  }
  return {factor, static_cast<std::uint32_t>(least)};
}

// The formulas for the d that ML-KEM-768 uses, computed once.
inline constexpr CompressFormula kCompress1 = compress_formula(1);
inline constexpr CompressFormula kCompress4 = compress_formula(4);
inline constexpr CompressFormula kCompress10 = compress_formula(10);

constexpr CompressFormula compress_formula_for(int d) {
  return d == 1 ? kCompress1 : d == 4 ? kCompress4 : kCompress10;
}

}  // namespace arith

// The AVX2 kernels, each giving exactly what the portable function of the same name in
// mlkem768.cpp gives, for the same input ranges. Call them only when use_avx2().
namespace avx2 {

// NTT: |f| < q in, [0, q) out.
void ntt(std::int16_t f[kN]);

// NTT^-1 of products that carry the factor R^-1: |f| < q in, [0, q) out.
void ntt_inverse(std::int16_t f[kN]);

// sum over j of a[j] x b[j] in the NTT domain, times R^-1: inputs in [0, q), output in [0, q).
void inner_product(const std::int16_t* const a[kK], const std::int16_t* const b[kK],
                   std::int16_t out[kN]);

// ByteDecode_12 with the values taken modulo q; returns whether every value was below q.
bool byte_decode_12(const std::uint8_t in[384], std::int16_t f[kN]);

// SamplePolyCBD_2 on PRF_2's 128 bytes.
void sample_poly_cbd(const std::uint8_t in[128], std::int16_t f[kN]);

// Compress_d and Decompress_d of every coefficient, for d = 1, 4 or 10 (inputs in [0, q) and
// [0, 2^d)).
void compress(std::int16_t f[kN], int d);
void decompress(std::int16_t f[kN], int d);

// SampleNTT's rejection step on whole groups of 24 bytes: appends the 12-bit values below q to
// out[n..], stopping while 16 or more remain to fill, and returns the bytes it used (a multiple of
// 3); the portable step continues from there.
std::size_t rej_uniform(std::int16_t out[kN], std::size_t& n, const std::uint8_t* bytes,
                        std::size_t len);

}  // namespace avx2
}  // namespace qm::pqc::mlkem768
