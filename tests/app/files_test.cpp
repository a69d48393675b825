// Files through the dispatcher: the upload body in all its forms, reading and saving what a
// message carries, names of any origin kept inside the download directory, links never
// followed, and backups that are never readable by others.
#include "net/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "account/file.hpp"
#include "protocol/clock.hpp"
#include "protocol/text.hpp"
#include "tests/app/pair.hpp"

namespace qm::app::test {
namespace {

using qm::test::mailbox::Route;

using Files = PairTest;

TEST_F(Files, UploadBodies) {
  introduce();
  const std::string header =
      Json{{"id", bob_id}, {"name", "notes.txt"}, {"mime", "text/plain"}}.dump();
  const Bytes file = bytes_of("some notes");
  const auto dispatched = [&](const Args& a) { return shown(dispatch(*alice, "send_file", a)); };
  const std::string malformed = "error: malformed file upload";
  struct Case {
    const char* what;
    Args body;
    std::string expected;  // the answer, or "view" for a MessageView
  };
  const Bytes no_header = upload("", file);
  Bytes too_short = upload(header, {});
  too_short.resize(10);
  const std::string ids = Json{{"id", bob_id}}.dump();
  // clang-format off
  const Case cases[] = {
      {"three bytes", raw(Bytes{1, 0, 0}), malformed},
      {"length beyond the body", raw(too_short), malformed},
      {"empty header", raw(no_header), malformed},
      {"header without mime", raw(upload(R"({"id":")" + bob_id + R"(","name":"n"})", file)), malformed},
      {"mime null", raw(upload(R"({"id":")" + bob_id + R"(","name":"n","mime":null})", file)), malformed},
      {"a member twice", raw(upload(R"({"id":")" + bob_id + R"(","name":"n","mime":"","name":"m"})", file)), malformed},
      {"two values", raw(upload(header + " {}", file)), malformed},
      {"three members of an array, one missing", raw(upload(R"([")" + bob_id + R"(","n"])", file)), malformed},
      {"four members of an array", raw(upload(R"([")" + bob_id + R"(","n","","x"])", file)), malformed},
      {"not UTF-8", raw(upload("{\"id\":\"\xff\",\"name\":\"n\",\"mime\":\"\"}", file)), malformed},
      {"JSON array of four zeros", json("[0,0,0,0]"), malformed},
      {"JSON array with 256", json("[1,0,0,0,256]"), malformed},
      {"JSON array with -1", json("[1,0,0,0,-1]"), malformed},
      {"JSON object", json(ids), malformed},
      {"JSON string", json(R"("AAAA")"), malformed},
      {"JSON null", json("null"), malformed},
      {"empty JSON body", json(""), malformed},
      {"further member", raw(upload(R"({"x":[{"deep":1}],"id":")" + bob_id + R"(","name":"n.txt","mime":"text/plain"})", file)), "view"},
      {"array of three", raw(upload(R"([")" + bob_id + R"(","n.txt","text/plain"])", file)), "view"},
      {"white space after the header", raw(upload(header + " \n", file)), "view"},
      {"as a JSON array", json(byte_array(upload(header, file))), "view"},
  };
  // clang-format on
  std::size_t sent = value_of(call(*alice, "messages", {{"id", bob_id}})).size();
  for (const Case& c : cases) {
    const std::string answer = dispatched(c.body);
    if (c.expected != "view") {
      EXPECT_EQ(answer, c.expected) << c.what;
      continue;
    }
    EXPECT_EQ(answer.rfind("{\"id\":", 0), 0u) << c.what << ": " << answer;
    ++sent;
  }
  EXPECT_EQ(value_of(call(*alice, "messages", {{"id", bob_id}})).size(), sent);

  // Refusals before the upload put nothing on the server.
  const std::size_t chunks = server.requests(Route::PutChunk);
  const std::string other = Json{{"id", std::string(64, 'e')}, {"name", "n"}, {"mime", ""}}.dump();
  EXPECT_EQ(dispatched(raw(upload(other, file))), "error: unknown contact");
  EXPECT_EQ(dispatched(raw(upload(header, {}))), "error: that file is empty");
  EXPECT_EQ(dispatched(raw(upload(header, Bytes(file::kMaxSize + 1, 'x')))),
            "error: files can be up to 20 MB");
  EXPECT_EQ(server.requests(Route::PutChunk), chunks);

  // The name and media type are cleaned; the answer shows them as the contact will.
  const Json view = value_of(dispatch(
      *alice, "send_file",
      raw(upload(Json{{"id", bob_id}, {"name", "../..\x07/secret:plan.txt"}, {"mime", ""}}.dump(),
                 file))));
  EXPECT_EQ(view["text"], file::clean_name("../..\x07/secret:plan.txt"));
  EXPECT_EQ(view["file"],
            (Json{{"size", file.size()}, {"mime", "application/octet-stream"}, {"image", false}}));

  // A blocked contact is known: the file goes up, and then the message is refused.
  ASSERT_EQ(text(*alice, "block", {{"id", bob_id}}), "null");
  EXPECT_EQ(dispatched(raw(upload(header, file))), "error: unblock this contact first");
  EXPECT_GT(server.requests(Route::PutChunk), chunks + 1);
}

TEST_F(Files, APictureArrivesWithoutItsMetadataAndIsSavedUnderFreeNames) {
  introduce();
  const Bytes photo = jpeg(true);
  const Json header = {{"id", bob_id}, {"name", "photo.jpg"}, {"mime", "image/jpeg"}};
  const Json sent = value_of(dispatch(*alice, "send_file", raw(upload(header.dump(), photo))));
  EXPECT_EQ(sent["file"],
            (Json{{"size", jpeg(false).size()}, {"mime", "image/jpeg"}, {"image", true}}));
  EXPECT_LT(sent["file"]["size"].get<std::size_t>(), photo.size());
  EXPECT_EQ(value_of(call(*bob, "sync")),
            Json::array({{{"Message", {{"contact", alice_id}, {"message_id", sent["id"]}}}}}));
  const Json received = value_of(call(*bob, "messages", {{"id", alice_id}})).back();
  EXPECT_EQ(received["text"], "photo.jpg");
  EXPECT_EQ(received["file"], sent["file"]);

  // The first reading downloads it and has the server drop it; later ones come from the cache.
  const Json which = {{"id", alice_id}, {"msg", sent["id"]}};
  const Answer first = call(*bob, "file", which);
  ASSERT_EQ(first.kind, Answer::Kind::Raw) << shown(first);
  EXPECT_EQ(first.raw, jpeg(false));
  EXPECT_FALSE(contains(first.raw, "GPS") || contains(first.raw, "taken at home"));
  EXPECT_EQ(server.requests(Route::DeleteFile), 1u);
  const std::size_t downloads_before = server.requests(Route::GetChunk);
  std::string upper = sent["id"];
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(call(*bob, "file", {{"id", alice_id}, {"msg", upper}}).raw, first.raw);
  EXPECT_EQ(server.requests(Route::GetChunk), downloads_before);

  // Saved twice: the second gets the first free numbered name; the first is never touched.
  EXPECT_EQ(value_of(call(*bob, "save_file", which)), (downloads / "photo.jpg").string());
  EXPECT_EQ(value_of(call(*bob, "save_file", which)), (downloads / "photo (1).jpg").string());
  EXPECT_EQ(read_bytes(downloads / "photo.jpg"), first.raw);
  EXPECT_EQ(read_bytes(downloads / "photo (1).jpg"), first.raw);

  // Without the cache copy the server no longer has it.
  fs::remove_all(client::sibling(account("bob"), "files"));
  EXPECT_EQ(text(*bob, "file", which),
            "error: this file is no longer available: the mailbox keeps files for 14 days");

  // Lookups that find nothing.
  const std::string text_id = value_of(call(*bob, "messages", {{"id", alice_id}}))[0]["id"];
  struct Case {
    Json which;
    std::string expected;
  };
  const Case cases[] = {
      {{{"id", alice_id}, {"msg", sent["id"].get<std::string>().substr(1)}}, "error: no such file"},
      {{{"id", alice_id}, {"msg", std::string(31, 'a') + "g"}}, "error: no such file"},
      {{{"id", alice_id}, {"msg", text_id}}, "error: no such file"},
      {{{"id", bob_id}, {"msg", sent["id"]}}, "error: unknown contact"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(*bob, "file", c.which), c.expected) << c.which.dump();
    EXPECT_EQ(text(*bob, "save_file", c.which), c.expected) << c.which.dump();
  }
  // A file this account sent, to a contact now blocked.
  ASSERT_EQ(text(*alice, "block", {{"id", bob_id}}), "null");
  EXPECT_EQ(text(*alice, "file", {{"id", bob_id}, {"msg", sent["id"]}}),
            "error: accept this contact to open what they sent");
}

// An account with one accepted contact and one sent file message per name, each pointer
// carrying that name as stored, with the file in the attachment cache: what a restored backup
// of any origin may hold.
struct Crafted {
  std::string contact;
  std::vector<std::string> messages;
};
Crafted craft(App& app, const fs::path& path, const std::vector<std::string>& names,
              const Bytes& content) {
  account::Account a = account::Account::create("Me", "https://127.0.0.1:9");
  const account::Account other = account::Account::create("Other", "https://127.0.0.1:9");
  account::Contact contact;
  contact.identity = other.identity.public_identity;
  contact.name = "Other";
  const auto sealed = file::FilePointer::seal_new("x", "text/plain", content).value();
  const client::Files cache(client::sibling(path, "files"),
                            mailbox::Mailbox("https://127.0.0.1:9"));
  EXPECT_TRUE(cache.keep(sealed.first, sealed.second).ok());
  Crafted crafted{contact.identity.contact_id(), {}};
  for (std::size_t i = 0; i < names.size(); ++i) {
    account::Message m;
    m.id[0] = static_cast<std::uint8_t>(i + 1);
    m.from_me = true;
    m.text = names[i];
    contact.messages.push_back(m);
    file::FilePointer pointer = sealed.first;
    pointer.name = names[i];
    a.files[m.id] = pointer;
    crafted.messages.push_back(text::hex(m.id));
  }
  a.contacts.emplace(crafted.contact, std::move(contact));
  fs::create_directories(path.parent_path());
  auto installed = client::Client::with(
      path, client::StoreKey::of_key(secret::Array<32>(rng::random_array<32>())), std::move(a));
  EXPECT_TRUE(installed.ok());
  app.lock().value().slot().emplace(std::move(installed).value());
  return crafted;
}

TEST_F(Files, SavedNamesOfAnyOriginStayInsideTheDownloadDirectory) {
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "target") << "keep me"; }
  // Planted beside the names that "report.pdf" is saved under.
  fs::create_symlink(outside / "target", downloads / "report.pdf");
  fs::create_symlink(outside / "missing", downloads / "report (1).pdf");
  fs::create_directory(downloads / "report (2).pdf");

  const std::string emoji = "\xf0\x9f\x98\x80";
  std::string many_emoji;
  for (int i = 0; i < 100; ++i) many_emoji += emoji;
  struct Case {
    const char* what;
    std::string stored;
    std::string saved;  // the expected name; empty: only its properties are checked
  };
  const Case cases[] = {
      {"empty", "", "file"},
      {"dot", ".", "file (2)"},  // each case is saved twice
      {"dot dot", "..", "file (4)"},
      {"a path up", "../../outside/target", ""},
      {"an absolute path", "/etc/passwd", ""},
      {"a slash", "a/b.txt", "a_b.txt"},
      {"a NUL", std::string("nul\0.txt", 8), "nul.txt"},
      {"controls", "\x1b[31mred\x07\r\n.txt", ""},
      {"markup", "<img src=x onerror=alert(1)>.html", ""},
      {"bidirectional override", "invoice\xe2\x80\xaegpj.exe", "invoicegpj.exe"},
      {"300 letters", std::string(300, 'a') + ".txt", ""},
      {"100 four-byte characters", many_emoji + ".pdf", ""},
      {"planted links and a directory", "report.pdf", "report (3).pdf"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.stored);
  const Bytes content = bytes_of("the file's bytes");
  App crafted_app(settings("crafted"));
  const Crafted crafted = craft(crafted_app, account("crafted"), names, content);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Json which = {{"id", crafted.contact}, {"msg", crafted.messages[i]}};
    // Twice: the numbered name must fit as well.
    for (int round = 0; round < 2; ++round) {
      const Answer a = call(crafted_app, "save_file", which);
      ASSERT_EQ(a.kind, Answer::Kind::Json) << c.what << ": " << shown(a);
      const fs::path saved = Json::parse(a.text).get<std::string>();
      EXPECT_EQ(saved.parent_path(), downloads) << c.what;
      const std::string name = saved.filename().string();
      if (!c.saved.empty() && round == 0) {
        EXPECT_EQ(name, c.saved) << c.what;
      }
      EXPECT_FALSE(name.empty() || name[0] == '.' || name[0] == ' ') << c.what;
      EXPECT_LE(name.size(), 255u) << c.what;
      EXPECT_EQ(name.find('\0'), std::string::npos) << c.what;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(saved))) << c.what;
      EXPECT_EQ(read_bytes(saved), content) << c.what;
    }
  }
  // Nothing was written through the links or anywhere but the download directory.
  EXPECT_EQ(read_bytes(outside / "target"), bytes_of("keep me"));
  EXPECT_FALSE(fs::exists(outside / "missing"));
  EXPECT_TRUE(fs::is_symlink(downloads / "report.pdf"));
  EXPECT_TRUE(fs::is_directory(downloads / "report (2).pdf"));
  std::size_t outside_files = 0;
  for (const auto& e : fs::recursive_directory_iterator(outside))
    outside_files += e.is_regular_file();
  EXPECT_EQ(outside_files, 1u);
}

TEST_F(Files, TheNameItselfComesFirstAndNumberedNamesAreCutToFit) {
  const std::string e = "\xf0\x9f\x98\x80";  // four bytes
  const auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  ASSERT_EQ(::pathconf(downloads.c_str(), _PC_NAME_MAX), 255);
  struct Case {
    const char* what;
    std::string stored, first, second;
  };
  const Case cases[] = {
      {"short", "report.pdf", "report.pdf", "report (1).pdf"},
      {"two dots", "archive.tar.gz", "archive.tar.gz", "archive.tar (1).gz"},
      {"no extension", "notes", "notes", "notes (1)"},
      // 252 bytes fit as they are; the numbered name loses the stem's last character.
      {"252 bytes", times(e, 63), times(e, 63), times(e, 62) + " (1)"},
      // A one-character stem beside a 249-byte extension: the numbered name cuts the
      // extension rather than leave the stem empty (a hidden file, or one that begins with a
      // blank).
      {"a long extension", e + "." + times(e, 62), e + "." + times(e, 62),
       e + "." + times(e, 61) + " (1)"},
      // Longer than any name the directory takes: the stem is cut, the extension kept.
      {"388 bytes", times(e, 96) + ".pdf", times(e, 62) + ".pdf", times(e, 61) + " (1).pdf"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.stored);
  App crafted_app(settings("crafted"));
  const Crafted crafted = craft(crafted_app, account("crafted"), names, bytes_of("x"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(file::clean_name(c.stored), c.stored) << c.what;  // as a contact can send it
    const Json which = {{"id", crafted.contact}, {"msg", crafted.messages[i]}};
    EXPECT_EQ(value_of(call(crafted_app, "save_file", which)), (downloads / c.first).string())
        << c.what;
    EXPECT_EQ(value_of(call(crafted_app, "save_file", which)), (downloads / c.second).string())
        << c.what;
  }
}

TEST_F(Files, SavingWhenEveryNameIsTakenOrThereIsNoDirectory) {
  App crafted_app(settings("crafted"));
  const Crafted crafted = craft(crafted_app, account("crafted"), {"report.pdf"}, bytes_of("x"));
  const Json which = {{"id", crafted.contact}, {"msg", crafted.messages[0]}};
  { std::ofstream(downloads / "report.pdf") << "mine"; }
  for (int n = 1; n <= 999; ++n)
    std::ofstream(downloads / ("report (" + std::to_string(n) + ").pdf")) << n;
  EXPECT_EQ(text(crafted_app, "save_file", which), "error: entity already exists");
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1000);
  EXPECT_EQ(read_bytes(downloads / "report.pdf"), bytes_of("mine"));

  fs::remove_all(downloads);
  EXPECT_EQ(text(crafted_app, "save_file", which), "error: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(downloads));  // never created
  { std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Music\"\n"; }
  EXPECT_EQ(text(crafted_app, "save_file", which), "error: unknown path");
}

mode_t mode_of(const fs::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(Files, BackupsAreCopiesOfTheAccountFileForItsOwnerAlone) {
  App none(settings("nobody"));
  EXPECT_EQ(text(none, "export_backup"), "error: no account is open");
  EXPECT_TRUE(fs::is_empty(downloads));

  const qm::test::ScopedClock clock(1735689600000);  // 2025-01-01T00:00:00Z
  const fs::path backup = downloads / "quenmarrow-backup-20089.qmbackup";
  const fs::path outside = dir / "outside-file";
  { std::ofstream(outside) << "not a backup"; }
  struct Case {
    const char* what;
    void (*plant)(const fs::path& backup, const fs::path& outside);
  };
  const Case cases[] = {{"a new name", [](const fs::path&, const fs::path&) {}},
                        {"an earlier backup open to everyone",
                         [](const fs::path& b, const fs::path&) {
                           std::ofstream(b) << "earlier";
                           fs::permissions(b, fs::perms(0666));
                         }},
                        {"a link to another file",
                         [](const fs::path& b, const fs::path& o) { fs::create_symlink(o, b); }},
                        {"a dangling link", [](const fs::path& b, const fs::path& o) {
                           fs::create_symlink(o.string() + "-missing", b);
                         }}};
  const mode_t umask_before = ::umask(0);  // the backup's mode comes from no umask
  for (const Case& c : cases) {
    fs::remove(backup);
    c.plant(backup, outside);
    EXPECT_EQ(value_of(call(*alice, "export_backup")), backup.string()) << c.what;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup))) << c.what;
    EXPECT_EQ(mode_of(backup), 0600u) << c.what;
    EXPECT_EQ(read_bytes(backup), read_bytes(account("alice"))) << c.what;
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1)
        << c.what << ": nothing else is left in the directory";
  }
  ::umask(umask_before);
  EXPECT_EQ(read_bytes(outside), bytes_of("not a backup"));
  EXPECT_FALSE(fs::exists(outside.string() + "-missing"));

  // The save takes place before the directory is looked for.
  const Bytes saved = read_bytes(account("alice"));
  fs::remove_all(downloads);
  EXPECT_EQ(text(*alice, "export_backup"), "error: No such file or directory (os error 2)");
  EXPECT_NE(read_bytes(account("alice")), saved);
  EXPECT_FALSE(fs::exists(downloads));
}

}  // namespace
}  // namespace qm::app::test
