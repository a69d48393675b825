#include "account/inbox.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <string_view>

#include "protocol/clock.hpp"
#include "protocol/kdf.hpp"
#include "protocol/text.hpp"

namespace qm::inbox {

namespace {

constexpr std::string_view kInboxLabel = "Quenmarrow-v2:inbox";
constexpr std::string_view kBlindLabel = "Quenmarrow-v2:blind";
constexpr std::string_view kBlindPrefixLabel = "Quenmarrow-v2:blind-prefix";
constexpr std::string_view kFetchLabel = "Quenmarrow-v2:fetch";
constexpr std::string_view kWakeLabel = "Quenmarrow-v2:wake";
constexpr std::string_view kPowLabel = "Quenmarrow-v2:pow";

constexpr PublicKey kIdentity = {1};  // the neutral element (0, 1)

using Scalar = secret::Array<32>;

void clamp(std::uint8_t* s) {
  s[0] &= 0xF8;
  s[31] &= 0x3F;
  s[31] |= 0x40;
}

// A 32- or 64-byte little-endian integer reduced modulo the group order L.
Scalar reduce(ByteView wide) {
  secret::Array<64> padded;
  std::copy(wide.begin(), wide.end(), padded.begin());
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), padded.data());
  return out;
}

// scalar · B. Every scalar here is a product of clamped, reduced values or a hash reduced
// modulo L; zero would take a hash preimage.
PublicKey base_mul(const Scalar& scalar) {
  PublicKey out;
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), scalar.data()) != 0)
    error::fatal("Ed25519 scalar is zero");
  return out;
}

// The blinding scalar of the 32 bytes of `key` for `day`.
Scalar blinding_scalar(const PublicKey& key, std::uint64_t day) {
  const auto d = be64(day);
  kdf::Digest h = kdf::sha256({as_bytes(kBlindLabel), key, d});
  clamp(h.data());
  return reduce(h);
}

// Point addition on public points; libsodium's addition takes any point on the curve,
// including those outside the prime-order subgroup.
PublicKey add(const PublicKey& p, const PublicKey& q) {
  PublicKey out;
  if (crypto_core_ed25519_add(out.data(), p.data(), q.data()) != 0)
    error::fatal("Edwards25519 addition of decoded points");
  return out;
}

// RFC 8032 decoding demands y < p = 2^255 - 19.
bool canonical(const PublicKey& key) {
  if ((key[31] & 0x7F) != 0x7F) return true;
  for (std::size_t i = 1; i < 31; ++i)
    if (key[i] != 0xFF) return true;
  return key[0] < 0xED;
}

bool on_curve(const PublicKey& key) {
  PublicKey doubled;
  return crypto_core_ed25519_add(doubled.data(), key.data(), key.data()) == 0;
}

// k · p for a small public k.
PublicKey small_multiple(const PublicKey& p, unsigned k) {
  PublicKey out = kIdentity;
  for (unsigned i = 0; i < k; ++i) out = add(out, p);
  return out;
}

struct Expanded {
  Scalar scalar;
  secret::Array<32> prefix;
  PublicKey public_key;
};

// RFC 8032, 5.1.5, with the clamped half reduced modulo L.
Expanded expand(const Seed& seed) {
  secret::Array<64> h = kdf::sha512_secret({seed});
  clamp(h.data());
  Expanded e;
  e.scalar = reduce(h.view().first(32));
  std::copy_n(h.data() + 32, 32, e.prefix.data());
  e.public_key = base_mul(e.scalar);
  return e;
}

// The proof-of-work hash input with the counter in its last 8 bytes.
using PowInput = std::array<std::uint8_t, 17 + 32 + 32 + 8>;

PowInput pow_input(const std::array<std::uint8_t, 32>& target, ByteView body) {
  PowInput in{};
  const kdf::Digest b = kdf::sha256(body);
  auto at = std::copy(kPowLabel.begin(), kPowLabel.end(), in.begin());
  at = std::copy(target.begin(), target.end(), at);
  std::copy(b.begin(), b.end(), at);
  return in;
}

unsigned leading_zero_bits(const kdf::Digest& h) {
  unsigned n = 0;
  for (std::uint8_t byte : h) {
    if (byte != 0) return n + static_cast<unsigned>(__builtin_clz(byte)) - 24;
    n += 8;
  }
  return n;
}

bool meets(const PowInput& in, std::uint32_t difficulty) {
  return leading_zero_bits(kdf::sha256(in)) >= difficulty;
}

}  // namespace

InboxId inbox_id(const PublicKey& key) {
  return kdf::sha256({as_bytes(kInboxLabel), key});
}

std::string FetchAuth::query() const {
  return "public=" + text::hex(public_key) + "&ts=" + std::to_string(time) +
         "&sig=" + text::hex(signature);
}

Bytes auth_message(ByteView label, const PublicKey& key, std::uint64_t time,
                   std::span<const std::uint64_t> ids) {
  Bytes m(label.begin(), label.end());
  m.insert(m.end(), key.begin(), key.end());
  const auto t = be64(time);
  m.insert(m.end(), t.begin(), t.end());
  for (std::uint64_t id : ids) {
    const auto b = be64(id);
    m.insert(m.end(), b.begin(), b.end());
  }
  return m;
}

InboxKey InboxKey::fixed(const Seed& seed) {
  const Expanded e = expand(seed);
  InboxKey k;
  k.scalar_ = e.scalar;
  k.prefix_ = e.prefix;
  k.public_ = e.public_key;
  return k;
}

InboxKey InboxKey::blinded(const Seed& seed, std::uint64_t day) {
  const Expanded e = expand(seed);
  const Scalar s = blinding_scalar(e.public_key, day);
  InboxKey k;
  crypto_core_ed25519_scalar_mul(k.scalar_.data(), s.data(), e.scalar.data());
  const auto d = be64(day);
  const secret::Array<64> h = kdf::sha512_secret({as_bytes(kBlindPrefixLabel), e.prefix, d});
  std::copy_n(h.data(), 32, k.prefix_.data());
  k.public_ = base_mul(k.scalar_);
  return k;
}

FetchAuth InboxKey::sign(ByteView label, std::uint64_t time,
                         std::span<const std::uint64_t> ids) const {
  const Bytes m = auth_message(label, public_, time, ids);
  // RFC 8032, 5.1.6, from the expanded key: there is no seed to hand to a library.
  const Scalar r = reduce(kdf::sha512_secret({prefix_, m}));
  FetchAuth auth;
  auth.public_key = public_;
  auth.time = time;
  const PublicKey big_r = base_mul(r);
  const auto k_wide = kdf::sha512(concat({big_r, public_, m}));
  const Scalar k = reduce(k_wide);
  Scalar ka, s;
  crypto_core_ed25519_scalar_mul(ka.data(), k.data(), scalar_.data());
  crypto_core_ed25519_scalar_add(s.data(), ka.data(), r.data());
  std::copy(big_r.begin(), big_r.end(), auth.signature.begin());
  std::copy(s.begin(), s.end(), auth.signature.begin() + 32);
  return auth;
}

FetchAuth InboxKey::authorize(std::uint64_t time, std::span<const std::uint64_t> ids) const {
  return sign(as_bytes(kFetchLabel), time, ids);
}

FetchAuth InboxKey::authorize_wake(std::uint64_t time) const {
  return sign(as_bytes(kWakeLabel), time, {});
}

error::Result<PublicKey> blind_public(const PublicKey& key, std::uint64_t day) {
  if (!canonical(key) || !on_curve(key)) return error::Error::malformed("inbox key");
  const PublicKey eight_p = small_multiple(small_multiple(key, 2), 4);    // kills any torsion
  if (eight_p == kIdentity) return error::Error::malformed("inbox key");  // order divides 8

  // libsodium multiplies only points of the prime-order subgroup, so split P = P1 + T with
  // P1 = (8^-1 mod L) · 8P and T of order dividing 8; then s · P = (s · 8^-1) · 8P + (s mod 8) · T.
  // Everything here is public, so variable time is fine.
  const Scalar s = blinding_scalar(key, day);
  Scalar eight, eight_inv, s_eight_inv;
  eight[0] = 8;
  crypto_core_ed25519_scalar_invert(eight_inv.data(), eight.data());
  crypto_core_ed25519_scalar_mul(s_eight_inv.data(), s.data(), eight_inv.data());
  PublicKey p1, sp1, torsion;
  if (crypto_scalarmult_ed25519_noclamp(p1.data(), eight_inv.data(), eight_p.data()) != 0 ||
      crypto_scalarmult_ed25519_noclamp(sp1.data(), s_eight_inv.data(), eight_p.data()) != 0 ||
      crypto_core_ed25519_sub(torsion.data(), key.data(), p1.data()) != 0)
    error::fatal("Edwards25519 multiple of a prime-order point");
  return add(sp1, small_multiple(torsion, s[0] & 7u));
}

// The first block of the input never changes between counters, so its SHA-256 state is computed
// once and each counter costs one compression of the last block, padded here once. OpenSSL's
// low-level SHA-256 compresses with the processor's SHA instructions where there are some, and
// its state is a plain struct that copies for nothing, where EVP would copy a context per counter.
Counter proof_of_work(const std::array<std::uint8_t, 32>& target, ByteView body,
                      std::uint32_t difficulty) {
  const PowInput in = pow_input(target, body);
  constexpr std::size_t kTail = sizeof(PowInput) - SHA256_CBLOCK;
  static_assert(kTail + 1 + 8 <= SHA256_CBLOCK, "the counter's block holds the padding");
  std::array<std::uint8_t, SHA256_CBLOCK> last{};
  std::copy(in.begin() + SHA256_CBLOCK, in.end(), last.begin());
  last[kTail] = 0x80;
  const Counter bits = be64(std::uint64_t{sizeof(PowInput)} * 8);
  std::copy(bits.begin(), bits.end(), last.end() - 8);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX first;
  SHA256_Init(&first);
  SHA256_Transform(&first, in.data());
  for (std::uint64_t n = 0;; ++n) {
    const Counter c = be64(n);
    std::copy(c.begin(), c.end(), last.begin() + kTail - 8);
    SHA256_CTX ctx = first;
    SHA256_Transform(&ctx, last.data());
    // The digest is the state words in big-endian order, so its leading zeros are theirs.
    std::uint32_t zeros = 0;
    for (std::uint32_t w : ctx.h) {
      zeros += static_cast<std::uint32_t>(std::countl_zero(w));
      if (w != 0) break;
    }
    if (zeros >= difficulty) return c;
  }
#pragma GCC diagnostic pop
}

bool proof_of_work_valid(const std::array<std::uint8_t, 32>& target, ByteView body,
                         const Counter& counter, std::uint32_t difficulty) {
  PowInput in = pow_input(target, body);
  std::copy(counter.begin(), counter.end(), in.end() - 8);
  return meets(in, difficulty);
}

std::vector<std::uint64_t> sync_days(std::uint64_t now, std::uint64_t synced_day) {
  const std::uint64_t today = now / clock::kSecondsPerDay;
  const auto minus = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  std::vector<std::uint64_t> days = {today};
  if (today != synced_day) {
    const std::uint64_t start =
        synced_day == 0 ? minus(today, 1) : std::max(minus(today, 14), minus(synced_day, 1));
    for (std::uint64_t d = start; d < today; ++d) days.push_back(d);
    days.push_back(today + 1);
  } else if (now % clock::kSecondsPerDay < 3600) {
    days.push_back(minus(today, 1));
  }
  return days;
}

std::vector<InboxKey> sync_keys(const Seed& fixed_seed, const Seed& inbox_seed,
                                std::uint64_t synced_day, std::uint64_t now) {
  std::vector<InboxKey> keys = {InboxKey::fixed(fixed_seed)};
  for (std::uint64_t d : sync_days(now, synced_day))
    keys.push_back(InboxKey::blinded(inbox_seed, d));
  return keys;
}

std::vector<InboxKey> wake_keys(const Seed& fixed_seed, const Seed& inbox_seed, std::uint64_t now) {
  return {InboxKey::fixed(fixed_seed), InboxKey::blinded(inbox_seed, now / clock::kSecondsPerDay)};
}

}  // namespace qm::inbox
