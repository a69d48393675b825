// Hashing, HKDF-SHA-256 and sealing with XChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "protocol/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/secret.hpp"

namespace qm::kdf {

using Key = secret::Array<32>;
using Nonce = std::array<std::uint8_t, 24>;
using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 24;

// SHA-256 of the pieces' concatenation, in order.
Digest sha256(std::initializer_list<ByteView> pieces);
Digest sha256(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);
// SHA-512 of the pieces' concatenation into a buffer that wipes itself (expanded keys, nonces).
secret::Array<64> sha512_secret(std::initializer_list<ByteView> pieces);

// HMAC-SHA-256.
Digest hmac_sha256(ByteView key, ByteView message);

// HKDF-SHA-256 (RFC 5869): extract with `salt`, expand `info` to `out.size()` bytes (at most
// 255 * 32).
void hkdf_into(ByteView salt, ByteView ikm, ByteView info, MutByteView out);
// HKDF-Expand with `prk` taken as the pseudorandom key as it is.
void expand_into(ByteView prk, ByteView info, MutByteView out);

Key hkdf(ByteView salt, ByteView ikm, ByteView info);
Key expand(const Key& prk, ByteView info);

struct KeyNonce {
  Key key;
  Nonce nonce;
  ~KeyNonce() { secret::wipe(nonce.data(), nonce.size()); }
};
KeyNonce key_nonce(const Key& key, ByteView info);

// Sealing under a key and nonce derived from (key, info): ciphertext followed by the tag.
Bytes seal(const Key& key, ByteView info, ByteView plaintext, ByteView ad);
// The same into `out` (plaintext size + kTagSize bytes), for a caller that builds a larger buffer;
// `plaintext` may be the start of `out` (sealed in place).
void seal_to(const Key& key, ByteView info, ByteView plaintext, ByteView ad, MutByteView out);
error::Result<secret::Bytes> open(const Key& key, ByteView info, ByteView sealed, ByteView ad);

// Sealing under the key itself with a fresh random nonce, which leads the output.
Bytes seal_rnd(const Key& key, ByteView plaintext, ByteView ad);
error::Result<secret::Bytes> open_rnd(const Key& key, ByteView sealed, ByteView ad);

// XChaCha20-Poly1305 itself, for the callers that hold key and nonce.
Bytes aead_seal(ByteView key32, ByteView nonce24, ByteView plaintext, ByteView ad);
error::Result<secret::Bytes> aead_open(ByteView key32, ByteView nonce24, ByteView sealed,
                                       ByteView ad);

}  // namespace qm::kdf
