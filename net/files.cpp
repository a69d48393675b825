/*
 * Moves attachments between the mailbox and a local directory that holds them sealed. An upload
 * seals first and sends chunks numbered from 0; a download asks for the same numbers and joins
 * them in that order before opening. Both then keep the sealed whole, so a later open can be
 * served from disk.
 */
#include "net/files.hpp"

#include <cerrno>
#include <system_error>

#include "account/store.hpp"
#include "net/client_detail.hpp"
#include "protocol/text.hpp"

namespace qm::client {

std::filesystem::path Files::entry(const file::FilePointer& pointer) const {
  return directory_ / text::hex(pointer.id());
}

Status Files::keep(const file::FilePointer& pointer, ByteView sealed) const {
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  if (ec) return Error::io(ec.value());
  QM_CLIENT_TRY(store::write_atomic(entry(pointer), sealed));
  return {};
}

Result<secret::Bytes> Files::open(const file::FilePointer& pointer, bool delete_after) const {
  // A missing, unreadable or damaged entry is no error: it falls through to the download, whose
  // keep() writes the entry anew.
  if (auto kept = detail::read_file(entry(pointer)); kept.ok())
    if (auto plain = pointer.open(*kept); plain.ok()) return std::move(plain).value();

  const file::FileId id = pointer.id();
  Bytes sealed;
  sealed.reserve(pointer.sealed_len());
  for (std::uint64_t index = 0; index < pointer.chunks(); ++index) {
    QM_CLIENT_TRY_ASSIGN(const std::optional<Bytes> chunk, mailbox_.get_chunk(id, index));
    if (!chunk)
      return Error::text("this file is no longer available: the mailbox keeps files for 14 days");
    sealed.insert(sealed.end(), chunk->begin(), chunk->end());
  }
  auto plain = pointer.open(sealed);
  if (!plain.ok()) return Error::text("this file arrived damaged and can't be opened");
  // Kept only once it has opened, so a damaged download is not cached, and before the deletion: a
  // failed write returns before the server is asked to delete.
  QM_CLIENT_TRY(keep(pointer, sealed));
  if (delete_after) (void)mailbox_.delete_file(id);  // the server forgets it in 14 days anyway
  return std::move(plain).value();
}

Result<file::FilePointer> Files::upload(std::string name, std::string mime, ByteView bytes) const {
  QM_CLIENT_TRY_ASSIGN(auto sealed,
                       file::FilePointer::seal_new(std::move(name), std::move(mime), bytes));
  const auto& [pointer, whole] = sealed;
  const file::FileId id = pointer.id();
  std::uint64_t index = 0;
  for (std::size_t at = 0; at < whole.size(); at += file::kSealedChunk, ++index) {
    // The last chunk may be short: 2 * kSealedChunk + 10 bytes go out as indexes 0, 1 and 2, the
    // last with 10 bytes.
    const std::size_t n = std::min<std::size_t>(file::kSealedChunk, whole.size() - at);
    QM_CLIENT_TRY(mailbox_.put_chunk(id, index, ByteView(whole.data() + at, n)));
  }
  QM_CLIENT_TRY(keep(pointer, whole));
  return pointer;
}

Files Client::files() const {
  return Files(sibling(file_, "files"), mailbox_);
}

}  // namespace qm::client
