#include "pqc/mlkem768.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "pqc/ct_check.hpp"
#include "pqc/keccak.hpp"
#include "pqc/wipe.hpp"

namespace qm::pqc::mlkem768 {
namespace {

constexpr int kN = 256;
constexpr int kQ = 3329;
constexpr int kK = 3;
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
constexpr std::int16_t kQinv = q_inverse();
static_assert(((kQinv * kQ) & 0xFFFF) == 1);

constexpr std::int32_t kR = mod_q(std::int64_t{1} << 16);  // R mod q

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

constexpr auto kZetas = make_zetas();
constexpr auto kGammas = make_gammas();

// Multiplying by R^2 mod q through fqmul multiplies by R.
constexpr std::int16_t kR2 = static_cast<std::int16_t>(mod_q(std::int64_t{kR} * kR));
// The final scaling of NTT^-1: 128^-1 = 3303, times R^2 (see ntt_inverse).
constexpr std::int16_t kInvNttScale = static_cast<std::int16_t>(mod_q(std::int64_t{kR2} * 3303));
static_assert(mod_q(128 * 3303) == 1);

// ---- NTT (Algorithms 9 to 12) ----------------------------------------------------------------
// ntt() maps plain coefficients to plain NTT coefficients. multiply_ntts() leaves a factor R^-1
// on its products, and ntt_inverse() multiplies by R in its final scaling to remove it: every
// use of NTT^-1 in ML-KEM is on such products. The one product not followed by NTT^-1 (t_hat in
// key generation) is multiplied by R explicitly.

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

void add(Poly& f, const Poly& g) {
  for (int n = 0; n < kN; ++n) f.c[n] = reduce(static_cast<std::int16_t>(f.c[n] + g.c[n]));
}

// ---- Encoding and compression (Algorithms 5 and 6, section 4.2.1) --------------------------

// ByteEncode_d: coefficients in [0, 2^d) (d < 12) or [0, q) (d = 12), packed little-endian.
template <int D>
void byte_encode(const Poly& f, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint32_t>(f.c[i]) << bits;
    bits += D;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d; for d = 12 the values are taken modulo q.
template <int D>
void byte_decode(const std::uint8_t* in, Poly& f) {
  std::uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < D) {
      acc |= static_cast<std::uint32_t>(*in++) << bits;
      bits += 8;
    }
    f.c[i] = static_cast<std::int16_t>(acc & ((1u << D) - 1));
    acc >>= D;
    bits -= D;
    if constexpr (D == 12) {
      const auto r = static_cast<std::int16_t>(f.c[i] - kQ);  // values below 4096 < 2q
      f.c[i] = static_cast<std::int16_t>(r + ((r >> 15) & kQ));
    }
  }
}

// Compress_d(x) = round(2^d·x / q) mod 2^d for x in [0, q), rounding halves up:
// floor((2^(d+1)·x + q) / 2q), with the division done as a multiplication by ceil(2^40 / 2q).
constexpr std::uint64_t kCompressFactor = ((std::uint64_t{1} << 40) + 2 * kQ - 1) / (2 * kQ);

template <int D>
constexpr std::int16_t compress(std::int16_t x) {
  const std::uint64_t n = (static_cast<std::uint64_t>(x) << (D + 1)) + kQ;
  return static_cast<std::int16_t>(((n * kCompressFactor) >> 40) & ((1u << D) - 1));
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
  Poly c;
  for (int n = 0; n < kN; ++n) c.c[n] = compress<D>(f.c[n]);
  byte_encode<D>(c, out);
  wipe_all(c);
}

template <int D>
void decode_decompress(const std::uint8_t* in, Poly& f) {
  byte_decode<D>(in, f);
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

// SampleNTT(rho || j || i): uniform coefficients in [0, q) by rejection from SHAKE128.
// rho is public, so the data-dependent loop reveals nothing.
void sample_ntt(const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i, Poly& a) {
  std::uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  Keccak xof = Keccak::shake128();
  xof.absorb(seed, sizeof seed);
  std::uint8_t block[168];  // one SHAKE128 block; a multiple of 3
  int n = 0;
  while (n < kN) {
    xof.squeeze(block, sizeof block);
    for (std::size_t k = 0; k < sizeof block && n < kN; k += 3) {
      const int d1 = block[k] | ((block[k + 1] & 0x0F) << 8);
      const int d2 = (block[k + 1] >> 4) | (block[k + 2] << 4);
      if (d1 < kQ) a.c[n++] = static_cast<std::int16_t>(d1);
      if (d2 < kQ && n < kN) a.c[n++] = static_cast<std::int16_t>(d2);
    }
  }
}

// A_hat[i][j] = SampleNTT(rho || j || i), or its transpose.
void generate_matrix(const std::uint8_t rho[32], bool transposed, Matrix& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      const auto row = static_cast<std::uint8_t>(i), col = static_cast<std::uint8_t>(j);
      if (transposed)
        sample_ntt(rho, row, col, a[i][j]);
      else
        sample_ntt(rho, col, row, a[i][j]);
    }
}

// SamplePolyCBD_2(PRF_2(s, b)): coefficients in [-2, 2], each the difference of two sums of two
// bits. Only eta = 2 occurs in ML-KEM-768.
static_assert(kEta1 == 2 && kEta2 == 2);
void sample_poly_cbd(const std::uint8_t s[32], std::uint8_t b, Poly& f) {
  std::uint8_t bytes[64 * 2];
  Keccak prf = Keccak::shake256();
  prf.absorb(s, 32);
  prf.absorb(&b, 1);
  prf.squeeze(bytes, sizeof bytes);
  for (int i = 0; i < kN / 2; ++i) {
    const int v = bytes[i];
    // Bits 4k .. 4k+3 of the stream make coefficient k: x = first two, y = last two.
    const int lo = (v & 1) + ((v >> 1) & 1) - ((v >> 2) & 1) - ((v >> 3) & 1);
    const int hi = ((v >> 4) & 1) + ((v >> 5) & 1) - ((v >> 6) & 1) - ((v >> 7) & 1);
    f.c[2 * i] = static_cast<std::int16_t>(lo);
    f.c[2 * i + 1] = static_cast<std::int16_t>(hi);
  }
  wipe_all(bytes);
}

// ---- Constant-time helpers -------------------------------------------------------------------

// Hides x from the optimiser so that mask arithmetic is not turned back into a branch.
inline std::uint32_t value_barrier(std::uint32_t x) {
#if defined(__GNUC__)
  __asm__("" : "+r"(x));
#else
  volatile std::uint32_t v = x;
  x = v;
#endif
  return x;
}

// 0xFF when the byte strings differ, 0 when equal; examines every byte.
std::uint8_t differ_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint32_t d = 0;
  for (std::size_t i = 0; i < n; ++i) d |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  d = value_barrier(d);
  return static_cast<std::uint8_t>(0u -
                                   ((0u - d) >> 31));  // d < 2^8, so 0 - d is negative unless 0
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
  std::uint8_t n = 0;
  for (auto& p : s) sample_poly_cbd(sigma, n++, p);
  for (auto& p : e) sample_poly_cbd(sigma, n++, p);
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
  std::uint8_t n = 0;
  for (auto& p : y) sample_poly_cbd(r, n++, p);
  for (auto& p : e1) sample_poly_cbd(r, n++, p);
  sample_poly_cbd(r, n, e2);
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
  // ByteEncode_12(ByteDecode_12(ek)) must give ek back: no 12-bit value is q or more.
  std::uint8_t again[kPolyBytes];
  Poly f;
  for (int i = 0; i < kK; ++i) {
    byte_decode<12>(ek + i * kPolyBytes, f);
    byte_encode<12>(f, again);
    if (!std::equal(again, again + kPolyBytes, ek + i * kPolyBytes)) return false;
  }
  return true;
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
