// File pointers and attachment sealing: a file is sealed under its own random key in chunks of
// 262144 bytes, each under a label that carries its index, and only the pointer travels in the
// conversation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"
#include "protocol/secret.hpp"

namespace qm::file {

inline constexpr std::uint64_t kUnit = 16384;
inline constexpr std::uint64_t kChunk = 16 * kUnit;
inline constexpr std::uint64_t kSealedChunk = kChunk + 16;
inline constexpr std::uint64_t kMaxSize = 20 * 1024 * 1024;

// The file key is not wiped: whoever holds the pointer may open the file, and the pointer is
// kept in the account's file table for as long as the message exists.
using FileKey = std::array<std::uint8_t, 32>;
using FileId = std::array<std::uint8_t, 32>;

struct FilePointer {
  FileKey key{};
  std::uint64_t size = 0;  // plaintext length after metadata removal
  std::string name;
  std::string mime;
  QM_FIELDS(key, size, name, mime)
  bool operator==(const FilePointer&) const = default;

  // A new random key, then `checked`.
  static error::Result<FilePointer> create(std::string name, std::string mime, std::uint64_t size);
  // Size within 1 to 20 MiB (Account "that file is empty", "files can be up to 20 MB"); name
  // and media type cleaned, never refused.
  static error::Result<FilePointer> checked(FilePointer pointer);
  // Strips picture metadata, makes a pointer for what remains and seals it.
  static error::Result<std::pair<FilePointer, Bytes>> seal_new(std::string name, std::string mime,
                                                               ByteView plaintext);

  // HKDF-Expand of the key with "Quenmarrow-v2:file-id": the file's name on the server.
  FileId id() const;
  std::uint64_t sealed_len() const;
  std::uint64_t chunks() const;
  bool is_image() const;

  // Fails with Account "file size changed while sending" when the length is not `size`.
  error::Result<Bytes> seal(ByteView plaintext) const;
  // Every failure is DecryptFailed; nothing is returned in part.
  error::Result<secret::Bytes> open(ByteView sealed) const;
};

// The file table of an account: message id to pointer.
using FileTable = std::map<std::array<std::uint8_t, 16>, FilePointer>;

// A name without controls, bidirectional marks or path characters, at most 100 characters,
// keeping an extension of up to 10 characters; "file" when nothing is left.
std::string clean_name(std::string_view name);
// "Quenmarrow-v2:file-chunk" followed by the index as 32-bit big-endian.
std::array<std::uint8_t, 28> chunk_label(std::uint32_t index);

}  // namespace qm::file
