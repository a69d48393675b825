// Attachments: sending a file, and reading or saving one that a message carries. Uploads and
// downloads run without the lock; only the lookups and the bookkeeping take it.
#include <cerrno>
#include <string_view>

#include "app/commands_detail.hpp"
#include "app/dirs.hpp"
#include "net/files.hpp"
#include "protocol/text.hpp"

namespace qm::app::commands {

namespace {

constexpr const char* kMalformedUpload = "malformed file upload";
constexpr const char* kNoSuchFile = "no such file";
constexpr const char* kAllTaken = "entity already exists";
constexpr unsigned kNumbered = 999;

struct Opened {
  file::FilePointer pointer;
  secret::Bytes plain;
};

// The file that message `msg` of contact `id` carries: looked up under the lock, read from the
// cache or the server without it.
Outcome<Opened> open_file(App& app, const std::string& id, const std::string& msg) {
  const std::optional<Bytes> decoded = text::unhex(msg);
  account::MessageId message{};
  if (!decoded || decoded->size() != message.size()) return Failed(kNoSuchFile);
  std::copy(decoded->begin(), decoded->end(), message.begin());

  struct Found {
    account::FileAccess access;
    client::Files files;
  };
  QM_TRY_ASSIGN(Found found, locked(app, [&](client::Client& c) -> error::Result<Found> {
                  QM_TRY_ASSIGN(account::FileAccess access, c.account().file_of(id, message));
                  return Found{std::move(access), c.files()};
                }));
  QM_COMMAND_TRY(secret::Bytes plain,
                 found.files.open(found.access.pointer, found.access.delete_after));
  return Opened{std::move(found.access.pointer), std::move(plain)};
}

// The longest start of UTF-8 text that takes at most `limit` bytes and ends between two
// characters.
std::string_view within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const ByteView bytes = as_bytes(text);
  std::size_t end = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    at += bytes[at] < 0x80 ? 1 : text::utf8_step(bytes, at).length;
    if (at > limit) break;
    end = at;
  }
  return text.substr(0, end);
}

// The names a file is saved under inside the download directory, whatever the pointer says (a
// restored account may hold any name): cleaned like every pointer's name, which then is the
// first candidate; the numbered ones split it at its last "." after the first character.
struct SaveName {
  std::string stem, extension;
  std::size_t name_max;

  // The name itself or "stem (n).extension", cut to the directory's limit where it is longer:
  // the stem loses its end, and only when not even its first character fits beside the
  // extension does the extension go as well. The start stays, so a name never begins with a
  // blank or a ".".
  std::string candidate(unsigned n) const {
    const std::string number = n == 0 ? "" : " (" + std::to_string(n) + ")";
    const std::size_t fixed = number.size() + extension.size();
    if (stem.size() + fixed <= name_max) return stem + number + extension;
    if (fixed < name_max) {
      const std::string_view kept = within(stem, name_max - fixed);
      if (!kept.empty()) return std::string(kept) + number + extension;
    }
    return std::string(within(stem + extension, name_max - number.size())) + number;
  }
};
SaveName save_name(const std::string& stored, std::size_t name_max) {
  const std::string clean = file::clean_name(stored);
  const std::size_t dot = clean.rfind('.');
  if (dot == std::string::npos || dot == 0) return {clean, "", name_max};
  return {clean.substr(0, dot), clean.substr(dot), name_max};
}

}  // namespace

Outcome<views::MessageView> send_file(App& app, const Args& body) {
  Bytes from_json;
  ByteView bytes(body.body);
  if (body.form == Args::Form::Json) {
    auto converted =
        args::bytes_from_json({reinterpret_cast<const char*>(body.body.data()), body.body.size()});
    if (!converted.ok()) return Failed(kMalformedUpload);
    from_json = std::move(converted).value();
    bytes = from_json;
  }
  auto upload = views::read_upload(bytes);
  if (!upload.ok()) return Failed(kMalformedUpload);
  const views::Upload& u = upload.value();

  QM_TRY_ASSIGN(const client::Files files,
                locked(app, [&](client::Client& c) -> client::Result<client::Files> {
                  if (auto known = c.contact(u.id); !known.ok()) return known.error();
                  return c.files();
                }));
  QM_COMMAND_TRY(const file::FilePointer pointer, files.upload(u.name, u.mime, u.file));
  QM_TRY_ASSIGN(client::Outgoing outgoing,
                locked(app, [&](client::Client& c) { return c.send_file_prepare(u.id, pointer); }));
  return deliver_and_record(app, std::move(outgoing));
}

Outcome<Raw> file(App& app, std::string id, std::string msg) {
  QM_TRY_ASSIGN(const Opened opened, open_file(app, id, msg));
  return Raw{Bytes(opened.plain.begin(), opened.plain.end())};
}

Outcome<std::string> save_file(App& app, std::string id, std::string msg) {
  QM_TRY_ASSIGN(const Opened opened, open_file(app, id, msg));
  auto where = dirs::download_dir();
  if (!where.ok()) return Failed(where.error());
  auto directory = dirs::Directory::open(where.value());
  if (!directory.ok()) return Failed(directory.error());
  const dirs::Directory& dir = directory.value();

  const SaveName name = save_name(opened.pointer.name, dir.name_max());
  for (unsigned n = 0; n <= kNumbered; ++n) {
    const std::string candidate = name.candidate(n);
    auto created = dir.create_new(candidate, 0666);
    if (!created.ok() && created.error() == EEXIST) continue;
    if (!created.ok()) return Failed(error::os_text(created.error()));
    dirs::File& out = created.value();
    // A failed write leaves the new file with what reached it.
    if (const int failed = out.write_all(opened.plain); failed != 0)
      return Failed(error::os_text(failed));
    if (const int failed = out.close(); failed != 0) return Failed(error::os_text(failed));
    return (dir.path() / candidate).string();
  }
  return Failed(kAllTaken);
}

}  // namespace qm::app::commands
