// ML-DSA-65 from FIPS 204. Functions carry the names of the standard's algorithms.
//
// Constant time: nothing branches on or indexes memory by a secret. Marked as revealed on
// purpose (QM_CT_PUBLIC): whether a signing attempt is rejected (one bit per attempt; the reasons
// are combined before it is revealed), whether a secret key holds out-of-range coefficients,
// which half-bytes RejBoundedPoly rejects (whether a half-byte is 9 or more says nothing about
// the values of the accepted ones, which alone make s1 and s2), whether SampleInBall needs a
// second block (probability below 2^-80), and the parts of the key and signature that are
// published anyway.
#include "pqc/mldsa65.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <numeric>

#include "pqc/cpu.hpp"
#include "pqc/ct_check.hpp"
#include "pqc/keccak.hpp"
#include "pqc/lanes.hpp"
#include "pqc/mldsa65_kernels.hpp"
#include "pqc/wipe.hpp"

namespace qm::pqc::mldsa65 {
namespace {

// Parameters (FIPS 204, table 1); q and n are in mldsa65_kernels.hpp.
constexpr std::size_t kK = 6;
constexpr std::size_t kL = 5;
constexpr std::int32_t kEta = 4;
constexpr std::size_t kTau = 49;
constexpr std::size_t kOmega = 55;
constexpr unsigned kD = 13;
constexpr std::int32_t kGamma1 = 1 << 19;
constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
constexpr std::int32_t kBeta = static_cast<std::int32_t>(kTau) * kEta;
constexpr std::size_t kCTildeBytes = 48;  // lambda / 4
constexpr std::size_t kTrBytes = 64;

// Bits per coefficient in the encodings.
constexpr unsigned kT1Bits = 10;  // bitlen(q - 1) - d
constexpr unsigned kEtaBits = 4;  // bitlen(2 eta)
constexpr unsigned kT0Bits = 13;  // d
constexpr unsigned kZBits = 20;   // 1 + bitlen(gamma1 - 1)
constexpr unsigned kW1Bits = 4;   // bitlen((q - 1) / (2 gamma2) - 1)
constexpr std::size_t poly_bytes(unsigned bits) {
  return kN * bits / 8;
}

// Byte offsets in the encoded keys and signature.
constexpr std::size_t kSkKey = 32;
constexpr std::size_t kSkTr = 64;
constexpr std::size_t kSkS1 = 128;
constexpr std::size_t kSkS2 = kSkS1 + kL * poly_bytes(kEtaBits);
constexpr std::size_t kSkT0 = kSkS2 + kK * poly_bytes(kEtaBits);
constexpr std::size_t kSigZ = kCTildeBytes;
constexpr std::size_t kSigH = kSigZ + kL * poly_bytes(kZBits);
constexpr std::size_t kW1Bytes = kK * poly_bytes(kW1Bits);
static_assert(32 + kK * poly_bytes(kT1Bits) == kPublicKeyBytes);
static_assert(kSkT0 + kK * poly_bytes(kT0Bits) == kSecretKeyBytes);
static_assert(kSigH + kOmega + kK == kSignatureBytes);

struct Poly {
  std::int32_t c[kN];
};
using VecL = Poly[kL];
using VecK = Poly[kK];

// A fixed factor b of products in the NTT domain, kept in the form the code path multiplies by:
// b q^-1 mod 2^64 for the portable Plantard multiplication, b itself for the AVX2 one.
union Prepared {
  std::uint64_t plantard[kN];
  std::int32_t plain[kN];
};
using Matrix = Prepared[kK][kL];

// ---- Arithmetic modulo q --------------------------------------------------------------------
// The helpers of this section and of "Rounding" take a lane type V (see lanes.hpp): std::int32_t
// on the portable path, eight of them on the AVX2 path.

// A representative of a mod q in [-6283008, 6283008], for |a| < 2^31 - 2^22.
template <class V>
[[gnu::always_inline]] inline V reduce32(V a) {
  const V t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// The representative in [0, q) of a with |a| < q, as the inverse transforms give.
template <class V>
[[gnu::always_inline]] inline V canonical(V a) {
  return a + ((a >> 31) & kQ);
}

// The representative in [0, q) of any a with |a| < 2^31 - 2^22.
template <class V>
[[gnu::always_inline]] inline V mod_q(V a) {
  return canonical(reduce32(a));
}

// The representative in (-(q-1)/2, (q-1)/2] (the "mod +-" of FIPS 204) of a with |a| < q.
template <class V>
[[gnu::always_inline]] inline V centered(V a) {
  a = canonical(a);
  return a - (((((kQ - 1) / 2) - a) >> 31) & kQ);
}

// ---- Masks without branches -----------------------------------------------------------------

// All ones where x is zero, zero elsewhere (|x| < 2^31).
template <class V>
[[gnu::always_inline]] inline V zero_mask(V x) {
  return ~((x | (0 - x)) >> 31);
}

// All ones where a == b, for the 8-bit lanes of SampleInBall: a vector comparison, or for a scalar
// the comparison's bit turned into a mask as compilers vectorise it (the portable loops over the
// slots and positions run on SSE2 that way).
template <class V>
[[gnu::always_inline]] inline V equal8(V a, std::int8_t b) {
  if constexpr (sizeof(V) == sizeof(std::int8_t))
    return static_cast<V>(0 - static_cast<unsigned>(a == b));
  else
    return a == b;
}

// Negative exactly when |c| >= bound (|c| < 2^30); such values ORed together stay negative.
template <class V>
[[gnu::always_inline]] inline V reaches(V c, std::int32_t bound) {
  const V m = c >> 31;
  return bound - 1 - ((c ^ m) - m);
}

// Runs f(l, i) for i = 0, w, 2w, ... below 256, l being the Lanes tag of the current path (w
// coefficients each); f must be always inlined, as in lanes.hpp.
template <class F>
void for_each_lane(F&& f) {
  lanes::run<std::int32_t>([&](auto l) __attribute__((always_inline)) {
    for (std::size_t i = 0; i < kN; i += l.width) f(l, i);
  });
}

// 1 when some coefficient has absolute value >= bound (coefficients centered, |c| < 2^30).
std::uint32_t norm_reaches(const Poly& p, std::int32_t bound) {
  std::int32_t any = 0;
  lanes::run<std::int32_t>([&](auto l) __attribute__((always_inline)) {
    typename decltype(l)::type acc{};
    for (std::size_t i = 0; i < kN; i += l.width) acc |= reaches(l.load(p.c + i), bound);
    any = l.or_lanes(acc);
  });
  return static_cast<std::uint32_t>(any) >> 31;
}

// ---- NTT (algorithms 41, 42) ----------------------------------------------------------------
// Each kernel has a portable form here, on Plantard's multiplication, and an AVX2 form
// (mldsa65_avx2.cpp) on Montgomery's; the functions after the portable ones choose between them.
// Products in the NTT domain carry a factor that depends on the form, and the inverse transform
// of the same form removes it.

namespace portable {

constexpr std::int64_t kR = (std::int64_t{1} << 32) % kQ;  // 2^32 mod q

constexpr std::uint64_t inverse_mod_2_64(std::uint64_t a) {
  std::uint64_t x = a;  // correct to 3 bits for odd a; each step doubles that
  for (int i = 0; i < 6; ++i) x *= 2 - a * x;
  return x;
}
constexpr std::uint64_t kQinv64 = inverse_mod_2_64(kQ);
static_assert(kQinv64 * static_cast<std::uint64_t>(kQ) == 1);
constexpr std::int64_t kMinus2To64 = kQ - kR * kR % kQ;  // -2^64 mod q

// b q^-1 mod 2^64, the form in which plantard_multiply takes its second factor.
constexpr std::uint64_t prepare(std::int32_t b) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(b)) * kQinv64;
}

// a * b * (-2^-64) mod q from b_prepared = prepare(b), in [-(q-1)/2, (q-1)/2] whenever
// |a b| < 2^62. Plantard's multiplication: u = a b q^-1 mod 2^64 (taken signed) makes u q - a b a
// multiple of 2^64, and the quotient, the result, is read off the high half of u: two
// multiplications where Montgomery's reduction needs three. The offset 2^8 makes the truncation
// exact (2^8 q < 2^32).
inline std::int32_t plantard_multiply(std::int32_t a, std::uint64_t b_prepared) {
  const std::uint64_t u = static_cast<std::uint64_t>(static_cast<std::int64_t>(a)) * b_prepared;
  const std::int64_t high = static_cast<std::int64_t>(u) >> 32;
  return static_cast<std::int32_t>(((high + 256) * kQ) >> 32);
}

// A constant b in [0, q) prepared so that plantard_multiply gives exactly a * b mod q.
constexpr std::uint64_t plantard_constant(std::int64_t b) {
  return prepare(static_cast<std::int32_t>(b * kMinus2To64 % kQ));
}

struct Twiddles {
  std::uint64_t forward[kN];  // zeta^BitRev8(m)
  std::uint64_t inverse[kN];  // -zeta^BitRev8(m)
};

constexpr Twiddles make_twiddles() {
  Twiddles t{};
  for (unsigned m = 0; m < kN; ++m) {
    const std::int64_t z = pow_mod(kZeta, bit_rev8(m));
    t.forward[m] = plantard_constant(z);
    t.inverse[m] = plantard_constant(kQ - z);
  }
  return t;
}
constexpr Twiddles kTwiddles = make_twiddles();
static_assert(pow_mod(kZeta, 256) == kQ - 1);

// The inverse transform ends by multiplying with -2^64 / 256: the 256 undoes the transform's
// factor, the -2^64 the -2^-64 of one product in the NTT domain, so that
// NTT^-1(NTT(a) o NTT(b)) = a * b. The last layer's twiddle -zeta^BitRev8(1) is folded in.
constexpr std::int64_t kInvScale = kMinus2To64 * pow_mod(256, kQ - 2) % kQ;
constexpr std::uint64_t kInvScaleSum = plantard_constant(kInvScale);
constexpr std::uint64_t kInvScaleDifference =
    plantard_constant((kQ - pow_mod(kZeta, 128)) * kInvScale % kQ);

// In place. Coefficients below 2^23 in absolute value grow to below 5q.
void ntt(Poly& p) {
  std::size_t m = 0;
  for (std::size_t len = 128; len >= 1; len >>= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint64_t z = kTwiddles.forward[++m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = plantard_multiply(p.c[j + len], z);
        p.c[j + len] = p.c[j] - t;
        p.c[j] = p.c[j] + t;
      }
    }
  }
}

// In place. Inputs below q in absolute value (a product from multiply_ntt, or a sum reduced by
// reduce()), so that the sums of 256 of them still fit 31 bits; outputs in [-(q-1)/2, (q-1)/2].
void ntt_inverse(Poly& p) {
  std::size_t m = kN;
  for (std::size_t len = 1; len < kN / 2; len <<= 1) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint64_t z = kTwiddles.inverse[--m];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::int32_t t = p.c[j];
        p.c[j] = t + p.c[j + len];
        p.c[j + len] = plantard_multiply(t - p.c[j + len], z);
      }
    }
  }
  for (std::size_t j = 0; j < kN / 2; ++j) {
    const std::int32_t t = p.c[j];
    p.c[j] = plantard_multiply(t + p.c[j + kN / 2], kInvScaleSum);
    p.c[j + kN / 2] = plantard_multiply(t - p.c[j + kN / 2], kInvScaleDifference);
  }
}

void prepare(const Poly& b, Prepared& out) {
  for (std::size_t i = 0; i < kN; ++i) out.plantard[i] = prepare(b.c[i]);
}

// out = a o b * (-2^-64) in the NTT domain (factors below 5q in absolute value), each
// coefficient at most (q-1)/2 in absolute value.
void multiply_ntt(const Poly& a, const Prepared& b, Poly& out) {
  for (std::size_t i = 0; i < kN; ++i) out.c[i] = plantard_multiply(a.c[i], b.plantard[i]);
}

void multiply_add_ntt(const Poly& a, const Prepared& b, Poly& out) {
  for (std::size_t i = 0; i < kN; ++i) out.c[i] += plantard_multiply(a.c[i], b.plantard[i]);
}

// The same with a factor b that is not prepared (an entry of A used once).
void multiply_add_ntt(const Poly& a, const Poly& b, Poly& out) {
  for (std::size_t i = 0; i < kN; ++i) out.c[i] += plantard_multiply(a.c[i], prepare(b.c[i]));
}

// RejNTTPoly's rejection step: appends the 23-bit values below q, one from every three bytes, to
// a.c[n..] until it holds 256; returns the new count.
std::size_t rej_uniform(Poly& a, std::size_t n, const std::uint8_t* bytes, std::size_t len) {
  for (std::size_t o = 0; o + 3 <= len && n < kN; o += 3) {
    const std::int32_t z = bytes[o] | (bytes[o + 1] << 8) | ((bytes[o + 2] & 0x7F) << 16);
    if (z < kQ) a.c[n++] = z;
  }
  return n;
}

// RejBoundedPoly's step for eta = 4: appends 4 - b for the half-bytes b below 9, low half of each
// byte first. Whether a half-byte is 9 or more says nothing about the values of the accepted
// ones, which alone make s1 and s2, so each decision is revealed.
std::size_t rej_eta(Poly& a, std::size_t n, const std::uint8_t* bytes, std::size_t len) {
  for (std::size_t o = 0; o < 2 * len && n < kN; ++o) {
    const std::int32_t b = (bytes[o / 2] >> (4 * (o & 1))) & 15;
    std::uint32_t accept = static_cast<std::uint32_t>(b - 9) >> 31;
    QM_CT_PUBLIC(&accept, sizeof accept);
    a.c[n] = kEta - b;
    n += accept;
  }
  return n;
}

}  // namespace portable

void ntt(Poly& p) {
  if (use_avx2())
    avx2::ntt(p.c);
  else
    portable::ntt(p);
}

void ntt_inverse(Poly& p) {
  if (use_avx2())
    avx2::ntt_inverse(p.c);
  else
    portable::ntt_inverse(p);
}

void prepare(const Poly& b, Prepared& out) {
  if (use_avx2())
    std::memcpy(out.plain, b.c, sizeof b.c);
  else
    portable::prepare(b, out);
}

void multiply_ntt(const Poly& a, const Prepared& b, Poly& out) {
  if (use_avx2())
    avx2::multiply(a.c, b.plain, out.c);
  else
    portable::multiply_ntt(a, b, out);
}

void multiply_add_ntt(const Poly& a, const Poly& b, Poly& out) {
  if (use_avx2())
    avx2::multiply_add(a.c, b.c, out.c);
  else
    portable::multiply_add_ntt(a, b, out);
}

// The AVX2 steps take whole groups of bytes while much is left to fill; the portable steps do the
// rest.
std::size_t rej_uniform(Poly& a, std::size_t n, const std::uint8_t* bytes, std::size_t len) {
  if (use_avx2()) {
    const std::size_t used = avx2::rej_uniform(a.c, n, bytes, len);
    bytes += used;
    len -= used;
  }
  return portable::rej_uniform(a, n, bytes, len);
}

std::size_t rej_eta(Poly& a, std::size_t n, const std::uint8_t* bytes, std::size_t len) {
  if (use_avx2()) {
    const std::size_t used = avx2::rej_eta(a.c, n, bytes, len);
    bytes += used;
    len -= used;
  }
  return portable::rej_eta(a, n, bytes, len);
}

void reduce(Poly& p) {
  for_each_lane([&](auto l, std::size_t i) __attribute__((always_inline)) {
    l.store(p.c + i, reduce32(l.load(p.c + i)));
  });
}

// out = sum_j row[j] o v[j] in the NTT domain, reduced below q in absolute value for
// ntt_inverse().
void row_times_vector(const Prepared (&row)[kL], const VecL& v, Poly& out) {
  if (use_avx2()) {
    const std::int32_t* const a[kL] = {v[0].c, v[1].c, v[2].c, v[3].c, v[4].c};
    const std::int32_t* const b[kL] = {row[0].plain, row[1].plain, row[2].plain, row[3].plain,
                                       row[4].plain};
    avx2::dot_product(a, b, kL, out.c);
  } else {
    portable::multiply_ntt(v[0], row[0], out);
    for (std::size_t j = 1; j < kL; ++j) portable::multiply_add_ntt(v[j], row[j], out);
    reduce(out);
  }
}

// NTT^-1(c o s), whose centered representative is c s when c and s are small.
void small_product(const Poly& c_hat, const Prepared& s_hat, Poly& out) {
  multiply_ntt(c_hat, s_hat, out);
  ntt_inverse(out);
}

// ---- Rounding (algorithms 35 to 40) ---------------------------------------------------------

template <class V>
struct Split {
  V r1;
  V r0;
};

// r in [0, q): r = r1 2^d + r0 with r0 in (-2^(d-1), 2^(d-1)].
template <class V>
[[gnu::always_inline]] inline Split<V> power2round(V r) {
  const V r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  return {r1, r - (r1 << kD)};
}

// floor(x / 1023) by a multiplication (a division instruction may take time that depends on x);
// x 32801 stays below 2^31 for the x that decompose() divides.
template <class V>
[[gnu::always_inline]] constexpr V divide_by_1023(V x) {
  return (x * 32801) >> 25;
}

constexpr bool divides_exactly_below(std::int32_t end) {
  for (std::int32_t x = 0; x < end; ++x) {
    if (divide_by_1023(x) != x / 1023) return false;
  }
  return true;
}
static_assert(2 * kGamma2 == 1023 << 9);
static_assert(divides_exactly_below(((kQ + kGamma2 - 1) >> 9) + 1));

// r in [0, q): r = r1 (2 gamma2) + r0 with r0 in (-gamma2, gamma2], except that q - 1 - gamma2 < r
// gives r1 = 0 and r0 = r - q.
template <class V>
[[gnu::always_inline]] inline Split<V> decompose(V r) {
  // r1 = floor((r + gamma2 - 1) / (2 gamma2)), rounding r / (2 gamma2) with halves down.
  V r1 = divide_by_1023((r + kGamma2 - 1) >> 9);
  V r0 = r - r1 * 2 * kGamma2;
  const V wrap = (15 - r1) >> 31;  // all ones when r1 = (q - 1) / (2 gamma2) = 16
  r1 &= ~wrap;
  r0 += wrap;
  return {r1, r0};
}

template <class V>
[[gnu::always_inline]] inline V high_bits(V r) {
  return decompose(r).r1;
}

// MakeHint(z, r): 1 when adding z to r changes the high bits. Takes HighBits(r + z), which the
// signer has at hand, and r in [0, q).
template <class V>
[[gnu::always_inline]] inline V make_hint(V high_bits_r_plus_z, V r) {
  return 1 + zero_mask(high_bits(r) ^ high_bits_r_plus_z);
}

// The high bits of r corrected by the hint h in {0, 1} (r in [0, q)): r1 + 1 or r1 - 1 modulo 16
// by the sign of r0 where h is 1.
template <class V>
[[gnu::always_inline]] inline V use_hint(V h, V r) {
  const Split<V> s = decompose(r);
  const V up = (0 - s.r0) >> 31;  // all ones when r0 > 0
  return (s.r1 + h * (-2 * up - 1)) & 15;
}

// ---- Bit packing (algorithms 16 to 28) ------------------------------------------------------

// Values are packed in groups that fill whole bytes (8 / gcd(bits, 8) of them); a group that fits
// a 64-bit word takes a few shifts per value, where a bit-serial loop spends much of the signing
// time outside the transforms and Keccak. 13-bit groups (t0) do not fit and go bit-serially.
constexpr unsigned group_size(unsigned bits) {
  return 8 / std::gcd(bits, 8u);
}

// SimpleBitPack of the values value(i), each below 2^Bits, least significant bit first.
template <unsigned Bits, class Value>
void pack_bits(Value value, std::uint8_t* out) {
  constexpr unsigned kGroup = group_size(Bits);
  if constexpr (kGroup * Bits <= 64) {
    for (std::size_t i = 0; i < kN; i += kGroup) {
      std::uint64_t acc = 0;
#pragma GCC unroll 8
      for (unsigned j = 0; j < kGroup; ++j)
        acc |= static_cast<std::uint64_t>(value(i + j)) << (Bits * j);
#pragma GCC unroll 8
      for (unsigned k = 0; k < kGroup * Bits / 8; ++k)
        *out++ = static_cast<std::uint8_t>(acc >> (8 * k));
    }
  } else {
    std::uint64_t acc = 0;
    unsigned held = 0;
    for (std::size_t i = 0; i < kN; ++i) {
      acc |= static_cast<std::uint64_t>(value(i)) << held;
      for (held += Bits; held >= 8; held -= 8) {
        *out++ = static_cast<std::uint8_t>(acc);
        acc >>= 8;
      }
    }
  }
}

// SimpleBitUnpack: hands store(i, v) the 256 values of Bits bits.
template <unsigned Bits, class Store>
void unpack_bits(const std::uint8_t* in, Store store) {
  constexpr unsigned kGroup = group_size(Bits);
  constexpr std::uint64_t kMask = (std::uint64_t{1} << Bits) - 1;
  if constexpr (kGroup * Bits <= 64) {
    for (std::size_t i = 0; i < kN; i += kGroup) {
      std::uint64_t acc = 0;
#pragma GCC unroll 8
      for (unsigned k = 0; k < kGroup * Bits / 8; ++k)
        acc |= static_cast<std::uint64_t>(*in++) << (8 * k);
#pragma GCC unroll 8
      for (unsigned j = 0; j < kGroup; ++j)
        store(i + j, static_cast<std::uint32_t>((acc >> (Bits * j)) & kMask));
    }
  } else {
    std::uint64_t acc = 0;
    unsigned held = 0;
    for (std::size_t i = 0; i < kN; ++i) {
      for (; held < Bits; held += 8) acc |= static_cast<std::uint64_t>(*in++) << held;
      store(i, static_cast<std::uint32_t>(acc & kMask));
      acc >>= Bits;
      held -= Bits;
    }
  }
}

template <unsigned Bits>
void simple_bit_pack(const Poly& w, std::uint8_t* out) {
  pack_bits<Bits>([&](std::size_t i) { return static_cast<std::uint32_t>(w.c[i]); }, out);
}

template <unsigned Bits>
void simple_bit_unpack(const std::uint8_t* in, Poly& w) {
  unpack_bits<Bits>(in,
                    [&](std::size_t i, std::uint32_t v) { w.c[i] = static_cast<std::int32_t>(v); });
}

// BitPack for coefficients in [-a, b]: stores b - w_i.
template <unsigned Bits>
void bit_pack(const Poly& w, std::int32_t b, std::uint8_t* out) {
  pack_bits<Bits>([&](std::size_t i) { return static_cast<std::uint32_t>(b - w.c[i]); }, out);
}

template <unsigned Bits>
void bit_unpack(const std::uint8_t* in, std::int32_t b, Poly& w) {
  unpack_bits<Bits>(
      in, [&](std::size_t i, std::uint32_t v) { w.c[i] = b - static_cast<std::int32_t>(v); });
}

void pk_encode(const std::uint8_t rho[32], const VecK& t1, std::uint8_t pk[kPublicKeyBytes]) {
  std::memcpy(pk, rho, 32);
  for (std::size_t i = 0; i < kK; ++i)
    simple_bit_pack<kT1Bits>(t1[i], pk + 32 + i * poly_bytes(kT1Bits));
}

void pk_decode(const std::uint8_t pk[kPublicKeyBytes], std::uint8_t rho[32], VecK& t1) {
  std::memcpy(rho, pk, 32);
  for (std::size_t i = 0; i < kK; ++i)
    simple_bit_unpack<kT1Bits>(pk + 32 + i * poly_bytes(kT1Bits), t1[i]);
}

void sk_encode(const std::uint8_t rho[32], const std::uint8_t key[32],
               const std::uint8_t tr[kTrBytes], const VecL& s1, const VecK& s2, const VecK& t0,
               std::uint8_t sk[kSecretKeyBytes]) {
  std::memcpy(sk, rho, 32);
  std::memcpy(sk + kSkKey, key, 32);
  std::memcpy(sk + kSkTr, tr, kTrBytes);
  for (std::size_t i = 0; i < kL; ++i)
    bit_pack<kEtaBits>(s1[i], kEta, sk + kSkS1 + i * poly_bytes(kEtaBits));
  for (std::size_t i = 0; i < kK; ++i)
    bit_pack<kEtaBits>(s2[i], kEta, sk + kSkS2 + i * poly_bytes(kEtaBits));
  for (std::size_t i = 0; i < kK; ++i)
    bit_pack<kT0Bits>(t0[i], 1 << (kD - 1), sk + kSkT0 + i * poly_bytes(kT0Bits));
}

// Decodes s1, s2 and t0 (rho, K and tr are read in place). Returns all ones when every
// coefficient of s1 and s2 is in [-eta, eta], without branching on them.
std::uint32_t sk_decode(const std::uint8_t sk[kSecretKeyBytes], VecL& s1, VecK& s2, VecK& t0) {
  std::uint32_t bad = 0;
  auto eta_poly = [&](const std::uint8_t* in, Poly& s) {
    unpack_bits<kEtaBits>(in, [&](std::size_t i, std::uint32_t v) {
      bad |= (static_cast<std::uint32_t>(2 * kEta) - v) >> 31;  // v > 2 eta
      s.c[i] = kEta - static_cast<std::int32_t>(v);
    });
  };
  for (std::size_t i = 0; i < kL; ++i) eta_poly(sk + kSkS1 + i * poly_bytes(kEtaBits), s1[i]);
  for (std::size_t i = 0; i < kK; ++i) eta_poly(sk + kSkS2 + i * poly_bytes(kEtaBits), s2[i]);
  for (std::size_t i = 0; i < kK; ++i)
    bit_unpack<kT0Bits>(sk + kSkT0 + i * poly_bytes(kT0Bits), 1 << (kD - 1), t0[i]);
  return bad - 1;
}

// HintBitPack: the positions of the ones of each polynomial, then the running counts.
void hint_bit_pack(const VecK& h, std::uint8_t out[kOmega + kK]) {
  std::memset(out, 0, kOmega + kK);
  std::size_t index = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    for (std::size_t j = 0; j < kN; ++j) {
      if (h[i].c[j] != 0) out[index++] = static_cast<std::uint8_t>(j);
    }
    out[kOmega + i] = static_cast<std::uint8_t>(index);
  }
}

// HintBitUnpack, refusing every encoding but the one hint_bit_pack makes: counts that decrease
// or exceed omega, positions that do not increase within a polynomial, unused bytes not zero.
bool hint_bit_unpack(const std::uint8_t in[kOmega + kK], VecK& h) {
  std::memset(h, 0, sizeof(VecK));
  std::size_t index = 0;
  for (std::size_t i = 0; i < kK; ++i) {
    const std::size_t end = in[kOmega + i];
    if (end < index || end > kOmega) return false;
    const std::size_t first = index;
    for (; index < end; ++index) {
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i].c[in[index]] = 1;
    }
  }
  for (; index < kOmega; ++index) {
    if (in[index] != 0) return false;
  }
  return true;
}

void sig_encode(const std::uint8_t c_tilde[kCTildeBytes], const VecL& z, const VecK& h,
                std::uint8_t sig[kSignatureBytes]) {
  std::memcpy(sig, c_tilde, kCTildeBytes);
  for (std::size_t i = 0; i < kL; ++i)
    bit_pack<kZBits>(z[i], kGamma1, sig + kSigZ + i * poly_bytes(kZBits));
  hint_bit_pack(h, sig + kSigH);
}

// c_tilde is read in place; false when the hint encoding is refused.
bool sig_decode(const std::uint8_t sig[kSignatureBytes], VecL& z, VecK& h) {
  for (std::size_t i = 0; i < kL; ++i)
    bit_unpack<kZBits>(sig + kSigZ + i * poly_bytes(kZBits), kGamma1, z[i]);
  return hint_bit_unpack(sig + kSigH, h);
}

void w1_encode(const VecK& w1, std::uint8_t out[kW1Bytes]) {
  for (std::size_t i = 0; i < kK; ++i)
    simple_bit_pack<kW1Bits>(w1[i], out + i * poly_bytes(kW1Bits));
}

// ---- Sampling (algorithms 29 to 34) ---------------------------------------------------------

// SampleInBall: the challenge with tau coefficients +-1. The positions are chosen by rejection
// sampling on bytes of H(c_tilde); c_tilde is secret while an attempt may still be rejected, so
// the choice runs on a list of (position, sign) pairs updated with masks, and only whether the
// bytes read so far sufficed is revealed (a second block is needed with probability below
// 2^-80). Positions are below 256, so pairs and coefficients are 8-bit lanes: tau slots rounded
// up to whole vectors of 32, or to 16 for compilers to vectorise the portable loops.
constexpr std::size_t kSlots = 64;
constexpr auto kIndices = [] {
  std::array<std::int8_t, kN> index{};
  for (std::size_t i = 0; i < kN; ++i) index[i] = static_cast<std::int8_t>(i);  // modulo 256
  return index;
}();

void sample_in_ball(const std::uint8_t c_tilde[kCTildeBytes], Poly& c) {
  constexpr std::size_t kBlock = 136;  // the SHAKE256 rate
  Keccak h = Keccak::shake256();
  h.absorb(c_tilde, kCTildeBytes);
  std::uint8_t buf[kBlock];
  h.squeeze(buf, kBlock);
  std::uint64_t signs = 0;
  for (std::size_t i = 0; i < 8; ++i) signs |= static_cast<std::uint64_t>(buf[i]) << (8 * i);

  // Slot k holds the position of the k-th chosen coefficient and its sign as a mask; slots not
  // yet chosen hold anything, as the choice overwrites them.
  std::int8_t pos[kSlots] = {}, neg[kSlots] = {}, coeffs[kN] = {};
  lanes::run<std::int8_t>([&](auto l) __attribute__((always_inline)) {
    using T = std::int8_t;
    constexpr std::size_t step = l.width > 16 ? l.width : 16;
    constexpr std::size_t slots = (kTau + step - 1) / step * step;
    static_assert(slots <= kSlots);
    std::uint32_t count = 0;
    std::size_t offset = 8;
    for (;;) {
      for (; offset < kBlock; ++offset) {
        // Step i = 256 - tau + count takes byte j when j <= i: c_i = c_j, c_j = +-1.
        const std::uint32_t j = buf[offset];
        const std::uint32_t i = static_cast<std::uint32_t>(kN - kTau) + count;
        const std::uint32_t take =
            (0 - ((count - static_cast<std::uint32_t>(kTau)) >> 31)) & (0 - ((j - i - 1) >> 31));
        const auto take8 = static_cast<T>(take);
        const auto sign8 = static_cast<T>(0 - ((signs >> (count & 63)) & 1));
        const auto j8 = static_cast<T>(j), i8 = static_cast<T>(i);  // modulo 256
        const auto count8 = static_cast<T>(count);
        for (std::size_t k = 0; k < slots; k += l.width) {
          const auto p = l.load(pos + k), n = l.load(neg + k);
          const auto put = take8 & equal8(l.load(kIndices.data() + k), count8);
          const auto move = take8 & equal8(p, j8) & ~put;  // slot `count` holds anything yet
          l.store(pos + k, (p & ~(move | put)) | (i8 & move) | (j8 & put));
          l.store(neg + k, (n & ~put) | (sign8 & put));
        }
        count += take & 1;
      }
      std::uint32_t done = 1 ^ ((0 - (count ^ static_cast<std::uint32_t>(kTau))) >> 31);
      QM_CT_PUBLIC(&done, sizeof done);
      if (done) break;
      h.squeeze(buf, kBlock);
      offset = 0;
    }
    for (std::size_t k = 0; k < kTau; ++k) {
      const auto value = static_cast<T>(1 | neg[k]);  // +1 or -1
      for (std::size_t p = 0; p < kN; p += l.width)
        l.store(coeffs + p,
                l.load(coeffs + p) | (value & equal8(l.load(kIndices.data() + p), pos[k])));
    }
  });
  for (std::size_t p = 0; p < kN; ++p) c.c[p] = coeffs[p];
  wipe(coeffs, sizeof coeffs);
  wipe(buf, sizeof buf);
  wipe(pos, sizeof pos);
  wipe(neg, sizeof neg);
}

// RejNTTPoly for four seeds rho || s || r at once: uniform coefficients in [0, q) from SHAKE128,
// three bytes each. Five blocks give 280 candidates, of which fewer than 256 are below q with a
// probability below 2^-100.
void rej_ntt_poly4(const std::uint8_t (*seeds)[34], Poly (&out)[4], int streams) {
  const std::uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  Shake4 g = Shake4::shake128(in, 34, streams);
  std::size_t n[4] = {};
  squeeze_until_done<5>(g, [&](int i, const std::uint8_t* bytes, std::size_t len) {
    n[i] = rej_uniform(out[i], n[i], bytes, len);
    return n[i] == kN;
  });
}

// RejBoundedPoly for eta = 4 and four seeds at once: coefficients 4 - b from the half-bytes b < 9
// of H(seed). Two blocks give 544 half-bytes, about 306 of them accepted.
void rej_bounded_poly4(const std::uint8_t (*seeds)[66], Poly* const out[4], int streams) {
  const std::uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  Shake4 h = Shake4::shake256(in, 66, streams);
  std::size_t n[4] = {};
  squeeze_until_done<2>(h, [&](int i, const std::uint8_t* bytes, std::size_t len) {
    n[i] = rej_eta(*out[i], n[i], bytes, len);
    std::uint32_t done = n[i] == kN;  // follows from the revealed decisions
    QM_CT_PUBLIC(&done, sizeof done);
    return done != 0;
  });
}

// Calls use(r, s, A[r][s]) for every entry of ExpandA, A[r][s] = RejNTTPoly(rho || s || r), made
// four at a time (the last two together).
template <class Use>
void expand_a(const std::uint8_t rho[32], Use use) {
  constexpr std::size_t kEntries = kK * kL;
  for (std::size_t first = 0; first < kEntries; first += 4) {
    const std::size_t streams = std::min<std::size_t>(4, kEntries - first);
    std::uint8_t seeds[4][34];
    Poly entries[4];
    for (std::size_t i = 0; i < streams; ++i) {
      std::memcpy(seeds[i], rho, 32);
      seeds[i][32] = static_cast<std::uint8_t>((first + i) % kL);
      seeds[i][33] = static_cast<std::uint8_t>((first + i) / kL);
    }
    rej_ntt_poly4(seeds, entries, static_cast<int>(streams));
    for (std::size_t i = 0; i < streams; ++i) use((first + i) / kL, (first + i) % kL, entries[i]);
  }
}

// out[r] = sum_s A[r][s] o v[s] in the NTT domain (below 5q), the entries used as they are made:
// key generation and verification use each once, so no matrix is kept.
void matrix_times_vector(const std::uint8_t rho[32], const VecL& v, VecK& out) {
  std::memset(out, 0, sizeof(VecK));
  expand_a(rho, [&](std::size_t r, std::size_t s, const Poly& entry) {
    multiply_add_ntt(v[s], entry, out[r]);
  });
}

// ExpandS: s1[r] from rho' || r, s2[r] from rho' || (r + l), the counter in two bytes; four at a
// time.
void expand_s(const std::uint8_t rho_prime[64], VecL& s1, VecK& s2) {
  constexpr std::size_t kPolys = kL + kK;
  std::uint8_t seeds[4][66];
  for (std::size_t first = 0; first < kPolys; first += 4) {
    const std::size_t streams = std::min<std::size_t>(4, kPolys - first);
    Poly* out[4];
    for (std::size_t i = 0; i < streams; ++i) {
      const std::size_t r = first + i;
      std::memcpy(seeds[i], rho_prime, 64);
      seeds[i][64] = static_cast<std::uint8_t>(r);
      seeds[i][65] = 0;
      out[i] = r < kL ? &s1[r] : &s2[r - kL];
    }
    rej_bounded_poly4(seeds, out, static_cast<int>(streams));
  }
  wipe(seeds, sizeof seeds);
}

// rho'' || (kappa + r), the counter in two bytes.
void mask_seed(const std::uint8_t rho2[64], std::uint32_t n, std::uint8_t seed[66]) {
  std::memcpy(seed, rho2, 64);
  seed[64] = static_cast<std::uint8_t>(n);
  seed[65] = static_cast<std::uint8_t>(n >> 8);
}

// ExpandMask's polynomials BitUnpack(H(rho'' || n, 640), gamma1 - 1, gamma1) for n = 0, 1, 2, ...:
// an attempt at signing takes the next five (n = kappa + r), and they are made four at a time, so
// that every SHAKE256 stream runs beside three others.
struct MaskPolys {
  Poly made[4];
  std::uint32_t next = 0;  // n of the next four to make
  std::size_t taken = 4;   // of made[]: all at first, so that the first are made on demand
};

void make_masks(const std::uint8_t rho2[64], MaskPolys& m) {
  constexpr std::size_t kBlocks = 5;  // 680 bytes of SHAKE256, of which 640 are used
  static_assert(kBlocks * 136 >= poly_bytes(kZBits));
  std::uint8_t seeds[4][66], buf[4][kBlocks * 136];
  const std::uint8_t* in[4];
  std::uint8_t* out[4];
  for (std::uint32_t i = 0; i < 4; ++i) {
    mask_seed(rho2, m.next + i, seeds[i]);
    in[i] = seeds[i];
    out[i] = buf[i];
  }
  Shake4::shake256(in, 66).squeeze_blocks(out, kBlocks);
  for (std::size_t i = 0; i < 4; ++i) bit_unpack<kZBits>(buf[i], kGamma1, m.made[i]);
  m.next += 4;
  m.taken = 0;
  wipe(seeds, sizeof seeds);
  wipe(buf, sizeof buf);
}

// y = the next l polynomials.
void expand_mask(const std::uint8_t rho2[64], MaskPolys& m, VecL& y) {
  for (auto& p : y) {
    if (m.taken == 4) make_masks(rho2, m);
    p = m.made[m.taken++];
  }
}

struct Piece {
  const std::uint8_t* data;
  std::size_t size;
};

// mu = H(tr || pieces, 64), the pieces making up M'.
void message_representative(const std::uint8_t tr[kTrBytes], std::initializer_list<Piece> pieces,
                            std::uint8_t mu[kMuBytes]) {
  Keccak h = Keccak::shake256();
  h.absorb(tr, kTrBytes);
  for (const Piece& p : pieces) h.absorb(p.data, p.size);
  h.squeeze(mu, kMuBytes);
}

// Secret working state of key generation, wiped as a whole.
struct KeygenState {
  std::uint8_t expanded[128];  // rho || rho' || K
  VecL s1;
  VecL s1_hat;
  VecK s2;
  VecK t;
  VecK t0;
};

// Secret working state of signing, wiped as a whole.
// c s1 and c s2 have coefficients of at most tau eta = 196, so one inverse transform gives both:
// NTT^-1(c o NTT(s1 + 2^9 s2)) = c s1 + 2^9 c s2, which is below q / 2 and splits back exactly.
constexpr unsigned kPackShift = 9;
static_assert(2 * kBeta < (1 << kPackShift) && kBeta + (kBeta << kPackShift) < kQ / 2 && kL < kK);

struct SignState {
  VecL s1;
  VecK s2;
  VecK t0;
  Prepared packed_hat[kL];  // NTT(s1[i] + 2^9 s2[i])
  Prepared s2_last_hat;     // NTT(s2[k - 1]), which has no s1 to share with
  Prepared t0_hat[kK];
  std::uint8_t rho2[64];  // rho''
  MaskPolys masks;
  VecL y;
  VecL z;  // first NTT(y), then y + c s1
  VecK w;
  VecK w1;
  VecK r;  // w - c s2
  VecK ct0;
  VecK h;
  Poly c;
  Poly t;
  std::uint8_t w1_bytes[kW1Bytes];
  std::uint8_t c_tilde[kCTildeBytes];
};

}  // namespace

void keygen(const std::uint8_t seed[kSeedBytes], std::uint8_t pk[kPublicKeyBytes],
            std::uint8_t sk[kSecretKeyBytes]) {
  KeygenState st;
  VecK t1;
  {
    Keccak h = Keccak::shake256();
    h.absorb(seed, kSeedBytes);
    const std::uint8_t dims[2] = {static_cast<std::uint8_t>(kK), static_cast<std::uint8_t>(kL)};
    h.absorb(dims, 2);
    h.squeeze(st.expanded, sizeof st.expanded);
  }
  const std::uint8_t* rho = st.expanded;
  QM_CT_PUBLIC(rho, 32);  // published in pk
  expand_s(st.expanded + 32, st.s1, st.s2);
  for (std::size_t i = 0; i < kL; ++i) {
    st.s1_hat[i] = st.s1[i];
    ntt(st.s1_hat[i]);
  }
  matrix_times_vector(rho, st.s1_hat, st.t);
  for (std::size_t i = 0; i < kK; ++i) {
    reduce(st.t[i]);
    ntt_inverse(st.t[i]);
    for_each_lane([&](auto l, std::size_t j) __attribute__((always_inline)) {
      const auto s = power2round(mod_q(l.load(st.t[i].c + j) + l.load(st.s2[i].c + j)));
      l.store(t1[i].c + j, s.r1);
      l.store(st.t0[i].c + j, s.r0);
    });
  }
  pk_encode(rho, t1, pk);
  std::uint8_t tr[kTrBytes];
  shake256(pk, kPublicKeyBytes, tr, kTrBytes);
  sk_encode(rho, st.expanded + 96, tr, st.s1, st.s2, st.t0, sk);
  wipe(&st, sizeof st);
}

bool sign_mu(const std::uint8_t sk[kSecretKeyBytes], const std::uint8_t mu[kMuBytes],
             const std::uint8_t rnd[kRandomBytes], std::uint8_t sig[kSignatureBytes]) {
  SignState st;
  std::uint32_t valid = sk_decode(sk, st.s1, st.s2, st.t0) & 1;
  QM_CT_PUBLIC(&valid, sizeof valid);
  if (!valid) {
    wipe(&st, sizeof st);
    return false;
  }
  std::uint8_t rho[32];
  std::memcpy(rho, sk, 32);
  QM_CT_PUBLIC(rho, 32);  // published in pk
  Matrix a;               // ExpandA, kept prepared: signing uses it once per attempt
  expand_a(rho, [&](std::size_t r, std::size_t s, const Poly& entry) { prepare(entry, a[r][s]); });
  for (std::size_t i = 0; i < kL; ++i) {
    for_each_lane([&](auto l, std::size_t j) __attribute__((always_inline)) {
      l.store(st.t.c + j, l.load(st.s1[i].c + j) + l.load(st.s2[i].c + j) * (1 << kPackShift));
    });
    ntt(st.t);
    prepare(st.t, st.packed_hat[i]);
  }
  st.t = st.s2[kK - 1];
  ntt(st.t);
  prepare(st.t, st.s2_last_hat);
  for (std::size_t i = 0; i < kK; ++i) {
    ntt(st.t0[i]);
    prepare(st.t0[i], st.t0_hat[i]);
  }
  {
    Keccak h = Keccak::shake256();
    h.absorb(sk + kSkKey, 32);
    h.absorb(rnd, kRandomBytes);
    h.absorb(mu, kMuBytes);
    h.squeeze(st.rho2, sizeof st.rho2);
  }

  for (;;) {
    expand_mask(st.rho2, st.masks, st.y);
    for (std::size_t i = 0; i < kL; ++i) {
      st.z[i] = st.y[i];
      ntt(st.z[i]);
    }
    for (std::size_t i = 0; i < kK; ++i) {
      row_times_vector(a[i], st.z, st.w[i]);
      ntt_inverse(st.w[i]);
      for_each_lane([&](auto l, std::size_t j) __attribute__((always_inline)) {
        const auto w = canonical(l.load(st.w[i].c + j));
        l.store(st.w[i].c + j, w);
        l.store(st.w1[i].c + j, high_bits(w));
      });
    }
    w1_encode(st.w1, st.w1_bytes);
    {
      Keccak h = Keccak::shake256();
      h.absorb(mu, kMuBytes);
      h.absorb(st.w1_bytes, kW1Bytes);
      h.squeeze(st.c_tilde, kCTildeBytes);
    }
    sample_in_ball(st.c_tilde, st.c);
    ntt(st.c);

    // Every check is made, and only their combined outcome is revealed: the lanes of `reaches`
    // are ORed into `excess`, negative when some bound is reached.
    std::int32_t excess = 0, hints = 0;
    lanes::run<std::int32_t>([&](auto l) __attribute__((always_inline)) {
      typename decltype(l)::type acc{}, count{};
      for (std::size_t i = 0; i < kL; ++i) {
        small_product(st.c, st.packed_hat[i], st.t);
        for (std::size_t j = 0; j < kN; j += l.width) {
          const auto t = centered(l.load(st.t.c + j));
          const auto cs1 = ((t + 256) & 511) - 256;
          const auto z = l.load(st.y[i].c + j) + cs1;
          l.store(st.z[i].c + j, z);
          l.store(st.r[i].c + j, (t - cs1) >> kPackShift);  // c s2
          acc |= reaches(z, kGamma1 - kBeta);
        }
      }
      small_product(st.c, st.s2_last_hat, st.r[kK - 1]);
      for (std::size_t j = 0; j < kN; j += l.width)
        l.store(st.r[kK - 1].c + j, centered(l.load(st.r[kK - 1].c + j)));
      for (std::size_t i = 0; i < kK; ++i) {
        // r = w - c s2; its high bits go to w1, which has been hashed already.
        for (std::size_t j = 0; j < kN; j += l.width) {
          const auto r = mod_q(l.load(st.w[i].c + j) - l.load(st.r[i].c + j));
          const auto parts = decompose(r);
          l.store(st.r[i].c + j, r);
          l.store(st.w1[i].c + j, parts.r1);
          acc |= reaches(parts.r0, kGamma2 - kBeta);
        }
        small_product(st.c, st.t0_hat[i], st.ct0[i]);
        // h = MakeHint(-ct0, w - cs2 + ct0)
        for (std::size_t j = 0; j < kN; j += l.width) {
          const auto ct0 = centered(l.load(st.ct0[i].c + j));
          acc |= reaches(ct0, kGamma2);
          const auto h = make_hint(l.load(st.w1[i].c + j), mod_q(l.load(st.r[i].c + j) + ct0));
          l.store(st.h[i].c + j, h);
          count += h;
        }
      }
      excess = l.or_lanes(acc);
      hints = l.add_lanes(count);
    });
    std::uint32_t reject = static_cast<std::uint32_t>(excess) >> 31;
    reject |= static_cast<std::uint32_t>(static_cast<std::int32_t>(kOmega) - hints) >> 31;
    QM_CT_PUBLIC(&reject, sizeof reject);
    if (!reject) break;
  }
  // The accepted attempt is the signature.
  QM_CT_PUBLIC(st.c_tilde, sizeof st.c_tilde);
  QM_CT_PUBLIC(st.z, sizeof st.z);
  QM_CT_PUBLIC(st.h, sizeof st.h);
  sig_encode(st.c_tilde, st.z, st.h, sig);
  wipe(&st, sizeof st);
  return true;
}

bool sign_internal(const std::uint8_t sk[kSecretKeyBytes], const std::uint8_t* mprime,
                   std::size_t mprime_len, const std::uint8_t rnd[kRandomBytes],
                   std::uint8_t sig[kSignatureBytes]) {
  std::uint8_t mu[kMuBytes];
  message_representative(sk + kSkTr, {{mprime, mprime_len}}, mu);
  return sign_mu(sk, mu, rnd, sig);
}

bool sign(const std::uint8_t sk[kSecretKeyBytes], const std::uint8_t* msg, std::size_t msg_len,
          const std::uint8_t* ctx, std::size_t ctx_len, const std::uint8_t rnd[kRandomBytes],
          std::uint8_t sig[kSignatureBytes]) {
  if (ctx_len > kMaxContextBytes) return false;
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(ctx_len)};
  std::uint8_t mu[kMuBytes];
  message_representative(sk + kSkTr, {{prefix, 2}, {ctx, ctx_len}, {msg, msg_len}}, mu);
  return sign_mu(sk, mu, rnd, sig);
}

bool verify_mu(const std::uint8_t* pk, std::size_t pk_len, const std::uint8_t mu[kMuBytes],
               const std::uint8_t* sig, std::size_t sig_len) {
  if (pk_len != kPublicKeyBytes || sig_len != kSignatureBytes) return false;
  VecL z;
  VecK h;
  if (!sig_decode(sig, z, h)) return false;
  for (const auto& p : z) {
    if (norm_reaches(p, kGamma1 - kBeta)) return false;
  }
  std::uint8_t rho[32];
  VecK t1;
  pk_decode(pk, rho, t1);
  Poly c;
  sample_in_ball(sig, c);
  ntt(c);
  Prepared c_hat;
  prepare(c, c_hat);
  for (auto& p : z) ntt(p);

  // w'_approx = NTT^-1(A o NTT(z) - NTT(c) o NTT(t1 2^d)); w1' = UseHint(h, w'_approx)
  VecK& w1 = t1;
  VecK w;
  matrix_times_vector(rho, z, w);
  Poly ct1;
  for (std::size_t i = 0; i < kK; ++i) {
    for_each_lane([&](auto l, std::size_t j) __attribute__((always_inline)) {
      l.store(t1[i].c + j, l.load(t1[i].c + j) << kD);
    });
    ntt(t1[i]);
    multiply_ntt(t1[i], c_hat, ct1);
    for_each_lane([&](auto l, std::size_t j) __attribute__((always_inline)) {
      l.store(w[i].c + j, reduce32(l.load(w[i].c + j) - l.load(ct1.c + j)));
    });
    ntt_inverse(w[i]);
    for_each_lane([&](auto l, std::size_t j) __attribute__((always_inline)) {
      l.store(w1[i].c + j, use_hint(l.load(h[i].c + j), canonical(l.load(w[i].c + j))));
    });
  }
  std::uint8_t w1_bytes[kW1Bytes];
  w1_encode(w1, w1_bytes);
  std::uint8_t c_tilde[kCTildeBytes];
  Keccak hc = Keccak::shake256();
  hc.absorb(mu, kMuBytes);
  hc.absorb(w1_bytes, kW1Bytes);
  hc.squeeze(c_tilde, kCTildeBytes);
  return std::memcmp(c_tilde, sig, kCTildeBytes) == 0;
}

bool verify_internal(const std::uint8_t* pk, std::size_t pk_len, const std::uint8_t* mprime,
                     std::size_t mprime_len, const std::uint8_t* sig, std::size_t sig_len) {
  if (pk_len != kPublicKeyBytes) return false;
  std::uint8_t tr[kTrBytes];
  shake256(pk, pk_len, tr, kTrBytes);
  std::uint8_t mu[kMuBytes];
  message_representative(tr, {{mprime, mprime_len}}, mu);
  return verify_mu(pk, pk_len, mu, sig, sig_len);
}

bool verify(const std::uint8_t* pk, std::size_t pk_len, const std::uint8_t* msg,
            std::size_t msg_len, const std::uint8_t* ctx, std::size_t ctx_len,
            const std::uint8_t* sig, std::size_t sig_len) {
  if (ctx_len > kMaxContextBytes || pk_len != kPublicKeyBytes) return false;
  std::uint8_t tr[kTrBytes];
  shake256(pk, pk_len, tr, kTrBytes);
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(ctx_len)};
  std::uint8_t mu[kMuBytes];
  message_representative(tr, {{prefix, 2}, {ctx, ctx_len}, {msg, msg_len}}, mu);
  return verify_mu(pk, pk_len, mu, sig, sig_len);
}

}  // namespace qm::pqc::mldsa65
