// The attachment cache: sealed files kept beside the account file, uploaded in sealed chunks and
// downloaded once.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "account/file.hpp"
#include "net/client.hpp"
#include "net/mailbox.hpp"
#include "protocol/bytes.hpp"
#include "protocol/secret.hpp"

namespace qm::client {

// The local cache of sealed attachments, in the "files" sibling of the account file, with the
// transfers that fill it. Works without the client.
class Files {
 public:
  Files(std::filesystem::path directory, mailbox::Mailbox mailbox)
      : directory_(std::move(directory)), mailbox_(std::move(mailbox)) {}

  const std::filesystem::path& directory() const { return directory_; }
  // The entry of a file: its id in 64 lowercase hex digits.
  std::filesystem::path entry(const file::FilePointer& pointer) const;

  // Writes the sealed file atomically under its id, creating the directory when missing.
  Status keep(const file::FilePointer& pointer, ByteView sealed) const;
  // From the entry when it opens; else downloads every chunk, keeps the file and, with
  // `delete_after`, deletes the server copy (ignoring the outcome).
  Result<secret::Bytes> open(const file::FilePointer& pointer, bool delete_after) const;
  // Seals, puts every sealed chunk in order, then keeps the file.
  Result<file::FilePointer> upload(std::string name, std::string mime, ByteView bytes) const;

 private:
  std::filesystem::path directory_;
  mailbox::Mailbox mailbox_;
};

}  // namespace qm::client
