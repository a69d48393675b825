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

// The buffer of one account's saves, kept from one save to the next, so that a large account's
// save takes no fresh pages: the record is encoded behind the file's header and sealed where it
// stands, so the account is held once more, not twice. It is reserved from the exact size that
// it must hold (a count that visits the record's fields, not its bytes), with room to spare, and
// only when the record has outgrown it; a save that fails wipes the plaintext it left there.
class SaveBuffer {
 public:
  // The file of `record` sealed with a fresh salt, as seal_bytes of its encoding gives it; valid
  // until the next seal.
  template <class T>
  error::Result<ByteView> seal(const SealKey& key, const T& record) {
    Sealing sealing{file_};
    start(encoding::encoded_size(record));
    encoding::encode_to(record, file_);
    auto sealed = seal_in_place(key);
    sealing.done = sealed.ok();
    return sealed;
  }
  // What it keeps between saves.
  std::size_t capacity() const { return file_.capacity(); }

 private:
  // Wipes and empties the buffer on every way out but a sealed file, a fatal failure's
  // included; its capacity stays.
  struct Sealing {
    secret::Bytes& file;
    bool done = false;
    ~Sealing();
  };
  // Room for the file of a record of `size` bytes, and the header's place before it.
  void start(std::size_t size);
  error::Result<ByteView> seal_in_place(const SealKey& key);

  secret::Bytes file_;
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
