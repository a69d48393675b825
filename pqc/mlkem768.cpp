#include "pqc/mlkem768.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "pqc/cpu.hpp"
#include "pqc/ct_check.hpp"
#include "pqc/keccak.hpp"
#include "pqc/mlkem768_kernels.hpp"
#include "pqc/wipe.hpp"

namespace qm::pqc::mlkem768 {
namespace {

using namespace arith;

constexpr int kEta1 = 2;
constexpr int kEta2 = 2;
constexpr int kDu = 10;
constexpr int kDv = 4;

constexpr std::size_t kPolyBytes = 384;                // ByteEncode_12 of one polynomial
constexpr std::size_t kPkeKeyBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kC1Bytes = 32 * kDu * kK;        // 960
constexpr std::size_t kC2Bytes = 32 * kDv;             // 128
static_assert(kEncapsKeyBytes == kPkeKeyBytes + 32);
static_assert(kDecapsKeyBytes == kPkeKeyBytes + kEncapsKeyBytes + 64);
static_assert(kCiphertextBytes == kC1Bytes + kC2Bytes);

// Coefficients are int16 representatives of Z_q; the comments give their ranges.
struct Poly {
  std::int16_t c[kN];
};
using PolyVec = std::array<Poly, kK>;
using Matrix = std::array<PolyVec, kK>;

template <class... T>
void wipe_all(T&... x) {
  (wipe(&x, sizeof x), ...);
}

// The helpers of the header, checked once over their whole input ranges.
constexpr bool check_arithmetic() {
  for (std::int32_t a = -32768; a <= 32767; ++a)
    if (reduce(static_cast<std::int16_t>(a)) != mod_q(a)) return false;
  constexpr std::int32_t bound = kQ * 32768 - 1;
  for (std::int32_t a = -bound; a <= bound; a += 7919) {
    const std::int32_t m = montgomery_reduce(a);
    if (m <= -kQ || m >= kQ || mod_q(std::int64_t{m} * kR - a) != 0) return false;
  }
  return true;
}
static_assert(check_arithmetic());

// ---- NTT (Algorithms 9 to 12) ----------------------------------------------------------------
// ntt() maps plain coefficients to plain NTT coefficients. multiply_ntts() leaves a factor R^-1
// on its products, and ntt_inverse() multiplies by R in its final scaling to remove it: every
// use of NTT^-1 in ML-KEM is on such products. The one product not followed by NTT^-1 (t_hat in
// key generation) is multiplied by R explicitly.
//
// Each kernel has a portable form here and an AVX2 form (mlkem768_avx2.cpp) that gives the same
// values; the functions after the portable ones choose between them.
namespace portable {

// Input |f| < q; output in [0, q). Each layer grows the bound by q, so 7 layers stay below 8q.
void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[i++];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = fqmul(zeta, f.c[j + len]);
        f.c[j + len] = static_cast<std::int16_t>(f.c[j] - t);
        f.c[j] = static_cast<std::int16_t>(f.c[j] + t);
      }
    }
  }
  for (auto& x : f.c) x = reduce(x);
}

// Input |f| < q, carrying the factor R^-1 of multiply_ntts; output the plain NTT^-1 in [0, q).
void ntt_inverse(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::int16_t zeta = kZetas[i--];
      for (int j = start; j < start + len; ++j) {
        const std::int16_t t = f.c[j];
        f.c[j] = reduce(static_cast<std::int16_t>(t + f.c[j + len]));
        f.c[j + len] = fqmul(zeta, static_cast<std::int16_t>(f.c[j + len] - t));
      }
    }
  }
  for (auto& x : f.c) x = reduce(fqmul(x, kInvNttScale));
}

// Inputs in [0, q); output h = f x g times R^-1, in (-2q, 2q).
void multiply_ntts(const Poly& f, const Poly& g, Poly& h) {
  for (int i = 0; i < 128; ++i) {
    // BaseCaseMultiply(a0, a1, b0, b1, gamma)
    const std::int16_t a0 = f.c[2 * i], a1 = f.c[2 * i + 1];
    const std::int16_t b0 = g.c[2 * i], b1 = g.c[2 * i + 1];
    h.c[2 * i] = static_cast<std::int16_t>(fqmul(fqmul(a1, b1), kGammas[i]) + fqmul(a0, b0));
    h.c[2 * i + 1] = static_cast<std::int16_t>(fqmul(a0, b1) + fqmul(a1, b0));
  }
}

// sum_j a[j] x b[j] (times R^-1), in [0, q).
void inner_product(const PolyVec& a, const PolyVec& b, Poly& out) {
  Poly product;
  multiply_ntts(a[0], b[0], out);
  for (int j = 1; j < kK; ++j) {
    multiply_ntts(a[j], b[j], product);
    for (int n = 0; n < kN; ++n) out.c[n] = static_cast<std::int16_t>(out.c[n] + product.c[n]);
  }
  for (auto& x : out.c) x = reduce(x);  // |x| < 6q before
  wipe_all(product);
}

// SampleNTT's rejection step: appends the 12-bit values below q, two from every three bytes, to
// a.c[n..] until it holds 256; returns the new count.
int rej_uniform(Poly& a, int n, const std::uint8_t* bytes, std::size_t len) {
  for (std::size_t k = 0; k + 3 <= len && n < kN; k += 3) {
    const int d1 = bytes[k] | ((bytes[k + 1] & 0x0F) << 8);
    const int d2 = (bytes[k + 1] >> 4) | (bytes[k + 2] << 4);
    if (d1 < kQ) a.c[n++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && n < kN) a.c[n++] = static_cast<std::int16_t>(d2);
  }
  return n;
}

}  // namespace portable

void ntt(Poly& f) {
  if (use_avx2())
    avx2::ntt(f.c);
  else
    portable::ntt(f);
}

void ntt_inverse(Poly& f) {
  if (use_avx2())
    avx2::ntt_inverse(f.c);
  else
    portable::ntt_inverse(f);
}

void inner_product(const PolyVec& a, const PolyVec& b, Poly& out) {
  if (use_avx2()) {
    const std::int16_t* const as[kK] = {a[0].c, a[1].c, a[2].c};
    const std::int16_t* const bs[kK] = {b[0].c, b[1].c, b[2].c};
    avx2::inner_product(as, bs, out.c);
  } else {
    portable::inner_product(a, b, out);
  }
}

// The AVX2 step takes whole groups of bytes while much is left to fill; the portable step does
// the rest.
int rej_uniform(Poly& a, int n, const std::uint8_t* bytes, std::size_t len) {
  if (use_avx2()) {
    std::size_t filled = static_cast<std::size_t>(n);
    const std::size_t used = avx2::rej_uniform(a.c, filled, bytes, len);
    n = static_cast<int>(filled);
    bytes += used;
    len -= used;
  }
  return portable::rej_uniform(a, n, bytes, len);
}

void add(Poly& f, const Poly& g) {
  for (int n = 0; n < kN; ++n) f.c[n] = reduce(static_cast<std::int16_t>(f.c[n] + g.c[n]));
}

// ---- Encoding and compression (Algorithms 5 and 6, section 4.2.1) --------------------------

// The encodings work on groups of coefficients that fill whole bytes (8 of 1 bit, 2 of 4, 4 of
// 10, 2 of 12 bits), gathered in one word: a few shifts per coefficient, where a bit-serial loop
// spends most of ML-KEM's time outside Keccak.
constexpr int group_size(int d) {
  return 8 / std::gcd(d, 8);
}

// ByteEncode_d: coefficients in [0, 2^d) (d < 12) or [0, q) (d = 12), packed little-endian.
template <int D>
void byte_encode(const Poly& f, std::uint8_t* out) {
  constexpr int kGroup = group_size(D), kBytes = kGroup * D / 8;
  for (int i = 0; i < kN; i += kGroup) {
    std::uint64_t acc = 0;
#pragma GCC unroll 8
    for (int j = 0; j < kGroup; ++j)
      acc |= std::uint64_t{static_cast<std::uint16_t>(f.c[i + j])} << (D * j);
#pragma GCC unroll 8
    for (int k = 0; k < kBytes; ++k) *out++ = static_cast<std::uint8_t>(acc >> (8 * k));
  }
}

// ByteDecode_d; for d = 12 the values are taken modulo q. Returns whether every value was below
// q (always so for d < 12): the encapsulation key check.
template <int D>
bool byte_decode(const std::uint8_t* in, Poly& f) {
  if constexpr (D == 12) {
    if (use_avx2()) return avx2::byte_decode_12(in, f.c);
  }
  constexpr int kGroup = group_size(D), kBytes = kGroup * D / 8;
  int below = -1;  // all ones while every value is below q
  for (int i = 0; i < kN; i += kGroup) {
    std::uint64_t acc = 0;
#pragma GCC unroll 8
    for (int k = 0; k < kBytes; ++k) acc |= std::uint64_t{*in++} << (8 * k);
#pragma GCC unroll 8
    for (int j = 0; j < kGroup; ++j) {
      auto x = static_cast<std::int16_t>((acc >> (D * j)) & ((1u << D) - 1));
      if constexpr (D == 12) {
        x = static_cast<std::int16_t>(x - kQ);  // values below 4096 < 2q
        below &= x >> 15;
        x = static_cast<std::int16_t>(x + ((x >> 15) & kQ));
      }
      f.c[i + j] = x;
    }
  }
  return below != 0;
}

// Compress_d(x) = round(2^d·x / q) mod 2^d for x in [0, q), rounding halves up, by the formula of
// mlkem768_kernels.hpp (no division: its time may depend on x).
template <int D>
constexpr std::int16_t compress(std::int16_t x) {
  static_assert(D == 1 || D == 4 || D == 10);
  constexpr CompressFormula kFormula = compress_formula_for(D);
  const std::uint32_t n = static_cast<std::uint32_t>(x) * kFormula.factor + kFormula.offset;
  return static_cast<std::int16_t>((n >> kCompressShift) & ((1u << D) - 1));
}

// Decompress_d(y) = round(q·y / 2^d), rounding halves up.
template <int D>
constexpr std::int16_t decompress(std::int16_t y) {
  return static_cast<std::int16_t>((static_cast<std::uint32_t>(y) * kQ + (1u << (D - 1))) >> D);
}

template <int D>
constexpr bool check_compression() {
  for (std::uint32_t x = 0; x < kQ; ++x) {
    const std::uint32_t exact = (((x << (D + 1)) + kQ) / (2 * kQ)) % (1u << D);
    if (static_cast<std::uint32_t>(compress<D>(static_cast<std::int16_t>(x))) != exact)
      return false;
  }
  for (std::uint32_t y = 0; y < (1u << D); ++y) {
    const std::uint32_t exact = (2 * kQ * y + (1u << D)) / (2u << D);
    if (static_cast<std::uint32_t>(decompress<D>(static_cast<std::int16_t>(y))) != exact)
      return false;
  }
  return true;
}
static_assert(check_compression<1>() && check_compression<kDv>() && check_compression<kDu>());

template <int D>
void compress_encode(const Poly& f, std::uint8_t* out) {
  Poly c = f;
  if (use_avx2())
    avx2::compress(c.c, D);
  else
    for (auto& x : c.c) x = compress<D>(x);
  byte_encode<D>(c, out);
  wipe_all(c);
}

template <int D>
void decode_decompress(const std::uint8_t* in, Poly& f) {
  byte_decode<D>(in, f);
  if (use_avx2())
    avx2::decompress(f.c, D);
  else
    for (auto& x : f.c) x = decompress<D>(x);
}

// ---- Hashes and sampling (section 4.1, Algorithms 7 and 8) ---------------------------------

// G(c) = SHA3-512(c) of two concatenated parts, split into two 32-byte halves.
void g_hash(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len,
            std::uint8_t out[64]) {
  Keccak h = Keccak::sha3_512();
  h.absorb(a, a_len);
  h.absorb(b, b_len);
  h.squeeze(out, 64);
}

// SampleNTT(rho || j || i) for four polynomials at once: uniform coefficients in [0, q) by
// rejection from SHAKE128. rho is public, so the data-dependent loop reveals nothing. Three
// blocks (a multiple of 3 bytes) give 336 candidates, enough for the 256 coefficients but about
// once in a hundred.
void sample_ntt4(const std::uint8_t (*seeds)[34], Poly* const out[4]) {
  const std::uint8_t* const in[4] = {seeds[0], seeds[1], seeds[2], seeds[3]};
  Shake4 xof = Shake4::shake128(in, 34);
  int n[4] = {};
  squeeze_until_done<3>(xof, [&](int i, const std::uint8_t* bytes, std::size_t len) {
    n[i] = rej_uniform(*out[i], n[i], bytes, len);
    return n[i] == kN;
  });
}

// SampleNTT of one polynomial.
void sample_ntt(const std::uint8_t seed[34], Poly& a) {
  Keccak xof = Keccak::shake128();
  xof.absorb(seed, 34);
  std::uint8_t block[168];
  for (int n = 0; n < kN;) {
    xof.squeeze(block, sizeof block);
    n = rej_uniform(a, n, block, sizeof block);
  }
}

// A_hat[i][j] = SampleNTT(rho || j || i), or its transpose: two groups of four, and the last entry
// alone.
void generate_matrix(const std::uint8_t rho[32], bool transposed, Matrix& a) {
  std::uint8_t seeds[kK * kK][34];
  Poly* entries[kK * kK];
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      std::uint8_t* seed = seeds[kK * i + j];
      std::memcpy(seed, rho, 32);
      seed[32] = static_cast<std::uint8_t>(transposed ? i : j);
      seed[33] = static_cast<std::uint8_t>(transposed ? j : i);
      entries[kK * i + j] = &a[i][j];
    }
  static_assert(kK * kK == 9);
  sample_ntt4(seeds, entries);
  sample_ntt4(seeds + 4, entries + 4);
  sample_ntt(seeds[8], *entries[8]);
}

// SamplePolyCBD_2 on PRF_2's 128 bytes: coefficients in [-2, 2], each the difference of two sums
// of two bits. Only eta = 2 occurs in ML-KEM-768.
static_assert(kEta1 == 2 && kEta2 == 2);
void sample_poly_cbd(const std::uint8_t bytes[128], Poly& f) {
  if (use_avx2()) {
    avx2::sample_poly_cbd(bytes, f.c);
    return;
  }
  for (int i = 0; i < kN / 2; ++i) {
    const int v = bytes[i];
    // Bits 4k .. 4k+3 of the stream make coefficient k: x = first two, y = last two.
    const int lo = (v & 1) + ((v >> 1) & 1) - ((v >> 2) & 1) - ((v >> 3) & 1);
    const int hi = ((v >> 4) & 1) + ((v >> 5) & 1) - ((v >> 6) & 1) - ((v >> 7) & 1);
    f.c[2 * i] = static_cast<std::int16_t>(lo);
    f.c[2 * i + 1] = static_cast<std::int16_t>(hi);
  }
}

// out[k] = SamplePolyCBD_2(PRF_2(s, first + k)) for k < count, four PRF streams at a time.
void sample_noise(const std::uint8_t s[32], std::uint8_t first, Poly* const out[], int count) {
  for (int k = 0; k < count; k += 4) {
    const int streams = std::min(4, count - k);
    std::uint8_t inputs[4][33], bytes[4][136];  // 136: one SHAKE256 block, of which 128 are used
    const std::uint8_t* in[4];
    std::uint8_t* outs[4];
    for (int i = 0; i < streams; ++i) {
      std::memcpy(inputs[i], s, 32);
      inputs[i][32] = static_cast<std::uint8_t>(first + k + i);
      in[i] = inputs[i];
      outs[i] = bytes[i];
    }
    Shake4::shake256(in, 33, streams).squeeze_blocks(outs, 1);
    for (int i = 0; i < streams; ++i) sample_poly_cbd(bytes[i], *out[k + i]);
    wipe_all(inputs, bytes);
  }
}

// ---- Constant-time helpers -------------------------------------------------------------------

// Hides x from the optimiser so that mask arithmetic is not turned back into a branch.
inline std::uint64_t value_barrier(std::uint64_t x) {
#if defined(__GNUC__)
  __asm__("" : "+r"(x));
#else
  volatile std::uint64_t v = x;
  x = v;
#endif
  return x;
}

// 0xFF when the byte strings differ, 0 when equal; examines every byte, eight at a time (n is a
// multiple of 8).
std::uint8_t differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint64_t d = 0;
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    d |= x ^ y;
  }
  d = value_barrier(d);
  return static_cast<std::uint8_t>(0 - ((d | (0 - d)) >> 63));  // the top bit is set unless d = 0
}

// out = mask ? alt : out, byte by byte.
void select_bytes(std::uint8_t* out, const std::uint8_t* alt, std::size_t n, std::uint8_t mask) {
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(out[i] ^ (mask & (out[i] ^ alt[i])));
}

// ---- K-PKE (Algorithms 13 to 15) -------------------------------------------------------------

void k_pke_keygen(const std::uint8_t d[32], std::uint8_t ek[kEncapsKeyBytes],
                  std::uint8_t dk[kPkeKeyBytes]) {
  const std::uint8_t k = kK;
  std::uint8_t rho_sigma[64];
  g_hash(d, 32, &k, 1, rho_sigma);
  const std::uint8_t* rho = rho_sigma;
  const std::uint8_t* sigma = rho_sigma + 32;
  QM_CT_PUBLIC(rho_sigma, 32);

  Matrix a;
  generate_matrix(rho, false, a);
  PolyVec s, e, t;
  Poly* const noise[2 * kK] = {&s[0], &s[1], &s[2], &e[0], &e[1], &e[2]};
  sample_noise(sigma, 0, noise, 2 * kK);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  for (int i = 0; i < kK; ++i) {
    inner_product(a[i], s, t[i]);
    for (auto& x : t[i].c) x = fqmul(x, kR2);  // remove the R^-1 of the products
    add(t[i], e[i]);
    byte_encode<12>(t[i], ek + i * kPolyBytes);
    byte_encode<12>(s[i], dk + i * kPolyBytes);
  }
  std::memcpy(ek + kPkeKeyBytes, rho, 32);
  wipe_all(rho_sigma, s, e, t);
}

void k_pke_encrypt(const std::uint8_t ek[kEncapsKeyBytes], const std::uint8_t m[32],
                   const std::uint8_t r[32], std::uint8_t c[kCiphertextBytes]) {
  std::uint8_t rho[32];
  std::memcpy(rho, ek + kPkeKeyBytes, 32);
  QM_CT_PUBLIC(rho, 32);

  PolyVec t;
  for (int i = 0; i < kK; ++i) byte_decode<12>(ek + i * kPolyBytes, t[i]);
  Matrix at;
  generate_matrix(rho, true, at);

  PolyVec y, e1, u;
  Poly e2, mu, v;
  Poly* const noise[2 * kK + 1] = {&y[0], &y[1], &y[2], &e1[0], &e1[1], &e1[2], &e2};
  sample_noise(r, 0, noise, 2 * kK + 1);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    inner_product(at[i], y, u[i]);
    ntt_inverse(u[i]);
    add(u[i], e1[i]);
    compress_encode<kDu>(u[i], c + i * (32 * kDu));
  }

  decode_decompress<1>(m, mu);
  inner_product(t, y, v);
  ntt_inverse(v);
  add(v, e2);
  add(v, mu);
  compress_encode<kDv>(v, c + kC1Bytes);
  wipe_all(y, e1, u, e2, mu, v);
}

void k_pke_decrypt(const std::uint8_t dk[kPkeKeyBytes], const std::uint8_t c[kCiphertextBytes],
                   std::uint8_t m[32]) {
  PolyVec u, s;
  Poly v, w;
  for (int i = 0; i < kK; ++i) {
    decode_decompress<kDu>(c + i * (32 * kDu), u[i]);
    ntt(u[i]);
    byte_decode<12>(dk + i * kPolyBytes, s[i]);
  }
  decode_decompress<kDv>(c + kC1Bytes, v);
  inner_product(s, u, w);
  ntt_inverse(w);
  for (int n = 0; n < kN; ++n) w.c[n] = reduce(static_cast<std::int16_t>(v.c[n] - w.c[n]));
  compress_encode<1>(w, m);
  wipe_all(u, s, v, w);
}

// Offsets inside dk = dk_pke || ek || H(ek) || z.
constexpr std::size_t kDkEk = kPkeKeyBytes;
constexpr std::size_t kDkHash = kDkEk + kEncapsKeyBytes;
constexpr std::size_t kDkZ = kDkHash + 32;

}  // namespace

// ---- ML-KEM (Algorithms 16 to 18, section 7) -------------------------------------------------

void keygen(const std::uint8_t seed[kSeedBytes], std::uint8_t ek[kEncapsKeyBytes],
            std::uint8_t dk[kDecapsKeyBytes]) {
  k_pke_keygen(seed, ek, dk);
  std::memcpy(dk + kDkEk, ek, kEncapsKeyBytes);
  sha3_256(ek, kEncapsKeyBytes, dk + kDkHash);
  std::memcpy(dk + kDkZ, seed + 32, 32);
}

bool check_encaps_key(const std::uint8_t ek[kEncapsKeyBytes]) {
  // ByteEncode_12(ByteDecode_12(ek)) gives ek back exactly when no 12-bit value is q or more.
  Poly f;
  bool valid = true;
  for (int i = 0; i < kK; ++i) valid &= byte_decode<12>(ek + i * kPolyBytes, f);
  return valid;
}

bool check_decaps_key(const std::uint8_t dk[kDecapsKeyBytes]) {
  std::uint8_t h[32];
  sha3_256(dk + kDkEk, kEncapsKeyBytes, h);
  return differ_mask(h, dk + kDkHash, 32) == 0;
}

bool encaps(const std::uint8_t ek[kEncapsKeyBytes], const std::uint8_t m[kMessageBytes],
            std::uint8_t ct[kCiphertextBytes], std::uint8_t ss[kSharedSecretBytes]) {
  if (!check_encaps_key(ek)) return false;
  std::uint8_t h[32], k_r[64];
  sha3_256(ek, kEncapsKeyBytes, h);
  g_hash(m, kMessageBytes, h, 32, k_r);
  k_pke_encrypt(ek, m, k_r + 32, ct);
  std::memcpy(ss, k_r, kSharedSecretBytes);
  wipe_all(k_r);
  return true;
}

void decaps(const std::uint8_t dk[kDecapsKeyBytes], const std::uint8_t ct[kCiphertextBytes],
            std::uint8_t ss[kSharedSecretBytes]) {
  std::uint8_t m[32], k_r[64], k_bar[32], c_again[kCiphertextBytes];
  k_pke_decrypt(dk, ct, m);
  g_hash(m, 32, dk + kDkHash, 32, k_r);

  Keccak j = Keccak::shake256();  // J(z || c)
  j.absorb(dk + kDkZ, 32);
  j.absorb(ct, kCiphertextBytes);
  j.squeeze(k_bar, 32);

  k_pke_encrypt(dk + kDkEk, m, k_r + 32, c_again);
  std::memcpy(ss, k_r, kSharedSecretBytes);
  select_bytes(ss, k_bar, kSharedSecretBytes, differ_mask(ct, c_again, kCiphertextBytes));
  wipe_all(m, k_r, k_bar, c_again);
}

}  // namespace qm::pqc::mlkem768
