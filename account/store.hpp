// The sealed account file ("QMST"), its two kinds of key, the atomic file write, and the
// recovery key text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"
#include "protocol/kdf.hpp"
#include "protocol/secret.hpp"

namespace qm::store {

inline constexpr std::size_t kHeaderSize = 21;
inline constexpr std::size_t kSaltSize = 16;

using Salt = std::array<std::uint8_t, kSaltSize>;

// The key lent to sealing or opening; it refers to bytes that the caller keeps alive.
struct SealKey {
  // The UTF-8 bytes exactly as typed (no trimming or normalisation); may be empty.
  struct Passphrase {
    ByteView bytes;
  };
  struct Key {
    std::span<const std::uint8_t, 32> bytes;
  };
  std::variant<Passphrase, Key> kind;

  static SealKey passphrase(ByteView bytes) { return {Passphrase{bytes}}; }
  static SealKey key(const secret::Array<32>& key) { return {Key{key.fixed()}}; }
};

// The whole file: header ("QMST", key mode, fresh salt) and the sealed record encoding.
error::Result<Bytes> seal_bytes(const SealKey& key, ByteView plaintext);

// The buffers of one account's saves, kept from one save to the next, so that a large account's
// save takes no fresh pages: the record's encoding, wiped after every use with its capacity
// kept, and the sealed file. Each is reserved from the exact size that it must hold (a count
// that visits the record's fields, not its bytes), with room to spare, and only when the record
// has outgrown it.
class SaveBuffers {
 public:
  // The file of `record` sealed with a fresh salt, as seal_bytes of its encoding gives it; valid
  // until the next seal.
  template <class T>
  error::Result<ByteView> seal(const SealKey& key, const T& record) {
    const Emptied emptied{plaintext_};
    reserve_plaintext(encoding::encoded_size(record));
    encoding::encode_to(record, plaintext_);
    return seal_plaintext(key);
  }

 private:
  // Wipes and empties the plaintext on every way out, a fatal failure's included; its capacity
  // stays.
  struct Emptied {
    secret::Bytes& plaintext;
    ~Emptied();
  };
  void reserve_plaintext(std::size_t size);
  error::Result<ByteView> seal_plaintext(const SealKey& key);

  secret::Bytes plaintext_;
  Bytes file_;
};

// The plaintext record encoding; the caller wipes it once decoded (the buffer does so itself).
error::Result<secret::Bytes> open_plain(ByteView file, const SealKey& key);

// Argon2id v1.3, 19 MiB, 2 passes, 1 lane, 32 bytes.
error::Result<kdf::Key> derive(ByteView passphrase, const Salt& salt);

// Replaces `path` by `bytes` through a "tmp" sibling (mode 0600, synced, renamed over the target).
error::Status write_atomic(const std::filesystem::path& path, ByteView bytes);

// 32 bytes as 13 groups of 4 upper-case base32 characters joined by "-".
std::string recovery_key(const secret::Array<32>& key);
// Any case, any separators; fails with Storage "that recovery key is not valid; check for typos".
error::Result<secret::Array<32>> parse_recovery_key(std::string_view text);

}  // namespace qm::store
