/*
 * Wraps libsodium's hashes, HMAC and XChaCha20-Poly1305 in the forms the protocol uses. Key
 * derivation is HKDF over HMAC-SHA-256: hkdf_into extracts and then calls expand_into, on which
 * the other derivations also rest. Encryption comes in two styles: seal and open derive key and
 * nonce from a key and an info string, while seal_rnd and open_rnd use the key directly with a
 * random nonce stored in front. Failed opening is an ordinary error, but failed sealing is fatal.
 */
#include "protocol/kdf.hpp"

#include <sodium.h>

#include <algorithm>

#include "protocol/rng.hpp"

namespace qm::kdf {

namespace {

constexpr const char* kSealFailure =
    "XChaCha20-Poly1305 encryption cannot fail for in-memory buffers";

// libsodium declares its pointers non-null even for empty inputs (an empty salt or info).
const std::uint8_t* nonnull(ByteView b) {
  // Static, so the pointer stays valid after the return. It is always paired with length zero, so
  // the byte is never read as input.
  static const std::uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

// Wipes the HMAC state when it goes out of scope.
struct Hmac {
  crypto_auth_hmacsha256_state st;
  // The streaming init takes a key of any length, which HKDF needs for its salt.
  explicit Hmac(ByteView key) { crypto_auth_hmacsha256_init(&st, nonnull(key), key.size()); }
  ~Hmac() { secret::wipe(&st, sizeof st); }
  void update(ByteView m) { crypto_auth_hmacsha256_update(&st, nonnull(m), m.size()); }
  void final(std::uint8_t out[32]) { crypto_auth_hmacsha256_final(&st, out); }
};

}  // namespace

Digest sha256(std::initializer_list<ByteView> pieces) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // Pieces are joined without separators, so {"ab", "c"} and {"a", "bc"} hash alike. Callers have
  // to use fixed widths or length prefixes.
  for (auto p : pieces) crypto_hash_sha256_update(&st, nonnull(p), p.size());
  Digest out;
  crypto_hash_sha256_final(&st, out.data());
  secret::wipe(&st, sizeof st);
  return out;
}

Digest sha256(ByteView data) {
  // The braces select the initializer_list overload; without them the function would call itself.
  return sha256({data});
}

std::array<std::uint8_t, 64> sha512(ByteView data) {
  std::array<std::uint8_t, 64> out;
  crypto_hash_sha512(out.data(), nonnull(data), data.size());
  return out;
}

secret::Array<64> sha512_secret(std::initializer_list<ByteView> pieces) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (auto p : pieces) crypto_hash_sha512_update(&st, nonnull(p), p.size());
  // Same joining as sha256, but the digest goes into a secret array because it may be key
  // material.
  secret::Array<64> out;
  crypto_hash_sha512_final(&st, out.data());
  secret::wipe(&st, sizeof st);
  return out;
}

Digest hmac_sha256(ByteView key, ByteView message) {
  Hmac h(key);
  h.update(message);
  Digest out;
  h.final(out.data());
  return out;
}

void expand_into(ByteView prk, ByteView info, MutByteView out) {
  secret::Array<32> t;
  std::size_t done = 0;
  // Each round yields 32 bytes from the previous block, info and a one-byte counter starting at 1.
  // For 56 bytes the first round gives 32 and the second the remaining 24. The counter limits out
  // to 255 * 32 = 8160 bytes.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    Hmac h(prk);
    // The first block has no predecessor, and t holds nothing meaningful yet.
    if (counter > 1) h.update(t.view());
    h.update(info);
    h.update(ByteView(&counter, 1));
    h.final(t.data());
    const std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::copy_n(t.data(), n, out.data() + done);
    done += n;
  }
}

void hkdf_into(ByteView salt, ByteView ikm, ByteView info, MutByteView out) {
  secret::Array<32> prk;
  {
    // The extract step: the salt is the HMAC key and the input key material is the message. The
    // scope ends the HMAC state before expansion begins.
    Hmac h(salt);
    h.update(ikm);
    h.final(prk.data());
  }
  expand_into(prk.view(), info, out);
}

Key hkdf(ByteView salt, ByteView ikm, ByteView info) {
  Key k;
  hkdf_into(salt, ikm, info, {k.data(), k.size()});
  return k;
}

Key expand(const Key& prk, ByteView info) {
  Key k;
  expand_into(prk.view(), info, {k.data(), k.size()});
  return k;
}

KeyNonce key_nonce(const Key& key, ByteView info) {
  secret::Array<56> block;
  // One 56-byte expansion is split into key, bytes 0 to 31, and nonce, bytes 32 to 55.
  expand_into(key.view(), info, {block.data(), block.size()});
  KeyNonce kn;
  std::copy_n(block.data(), 32, kn.key.data());
  std::copy_n(block.data() + 32, 24, kn.nonce.data());
  return kn;
}

namespace {
void aead_seal_to(ByteView key32, ByteView nonce24, ByteView plaintext, ByteView ad,
                  MutByteView out) {
  unsigned long long len = 0;
  // Sizes are checked before the call, since libsodium sees only raw pointers. A mismatch is a
  // programming error, not bad input, so it ends in fatal.
  if (key32.size() != 32 || nonce24.size() != kNonceSize ||
      out.size() != plaintext.size() + kTagSize ||
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, nonnull(plaintext),
                                                 plaintext.size(), nonnull(ad), ad.size(), nullptr,
                                                 nonce24.data(), key32.data()) != 0)
    error::fatal(kSealFailure);
}
}  // namespace

Bytes aead_seal(ByteView key32, ByteView nonce24, ByteView plaintext, ByteView ad) {
  Bytes out(plaintext.size() + kTagSize);
  aead_seal_to(key32, nonce24, plaintext, ad, out);
  return out;
}

error::Result<secret::Bytes> aead_open(ByteView key32, ByteView nonce24, ByteView sealed,
                                       ByteView ad) {
  // Input too short to hold a tag gets the same error as a failed tag. The check also keeps the
  // subtraction below from wrapping around.
  if (key32.size() != 32 || nonce24.size() != kNonceSize || sealed.size() < kTagSize)
    return error::Error::decrypt_failed();
  secret::Bytes out(sealed.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(),
                                                 sealed.size(), nonnull(ad), ad.size(),
                                                 nonce24.data(), key32.data()) != 0)
    return error::Error::decrypt_failed();
  return out;
}

Bytes seal(const Key& key, ByteView info, ByteView plaintext, ByteView ad) {
  // The nonce follows from key and info, so sealing two different plaintexts under one pair would
  // reuse it. Each pair must seal a single plaintext.
  KeyNonce kn = key_nonce(key, info);
  return aead_seal(kn.key, kn.nonce, plaintext, ad);
}

void seal_to(const Key& key, ByteView info, ByteView plaintext, ByteView ad, MutByteView out) {
  KeyNonce kn = key_nonce(key, info);
  // Writes straight into the caller's buffer, which must be exactly the plaintext length plus
  // kTagSize.
  aead_seal_to(kn.key, kn.nonce, plaintext, ad, out);
}

error::Result<secret::Bytes> open(const Key& key, ByteView info, ByteView sealed, ByteView ad) {
  KeyNonce kn = key_nonce(key, info);
  return aead_open(kn.key, kn.nonce, sealed, ad);
}

Bytes seal_rnd(const Key& key, ByteView plaintext, ByteView ad) {
  const auto nonce = rng::random_array<kNonceSize>();
  // The nonce is not covered by ad, but a changed nonce makes the tag check fail on opening.
  Bytes body = aead_seal(key, nonce, plaintext, ad);
  // The output is nonce, ciphertext, tag: 100 bytes of plaintext become 24 + 100 + 16 = 140.
  body.insert(body.begin(), nonce.begin(), nonce.end());
  return body;
}

error::Result<secret::Bytes> open_rnd(const Key& key, ByteView sealed, ByteView ad) {
  // Taking the first 24 bytes requires that they exist. Inputs of 24 to 39 bytes pass here and are
  // refused by aead_open, as too little is left for a tag.
  if (sealed.size() <= 23) return error::Error::decrypt_failed();
  return aead_open(key, sealed.first(kNonceSize), sealed.subspan(kNonceSize), ad);
}

}  // namespace qm::kdf
