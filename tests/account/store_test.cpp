// The sealed account file, the atomic write and the recovery key.
#include "account/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"

namespace {

namespace fs = std::filesystem;
using qm::Bytes;
using qm::ByteView;
using qm::error::Kind;
using qm::store::SealKey;

// Returned when the header alone settles the matter: fewer than 21 bytes, a changed magic, or a
// mode byte that doesn't fit the kind of key given. The text below covers files whose header is
// accepted but whose body doesn't authenticate.
const std::string kNotAStore = "not a Quenmarrow store";
const std::string kWrongKey = "wrong passphrase or corrupted store";

// ASSERT_FALSE returns from this helper only, which keeps error() from being called on a success;
// the calling test carries on with its next case.
void expect_storage(const qm::error::Result<qm::secret::Bytes>& r, const std::string& text) {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Storage);
  EXPECT_EQ(r.error().text(), text);
}

// Bytes count up from fill, so test_key(1) is 1, 2, ... 32 and test_key(2) differs from it at
// every position.
qm::secret::Array<32> test_key(std::uint8_t fill) {
  qm::secret::Array<32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(fill + i);
  return k;
}

const std::string kPlain = "an account record, as its own module encodes it";

// Key-mode files: every check that needs no Argon2id run.
class KeyModeFile : public ::testing::Test {
 protected:
  // Declaration order matters: members are initialised top to bottom, seal_key from key and file
  // from seal_key. Each test gets a fresh fixture, so each starts from a newly sealed file.
  qm::secret::Array<32> key = test_key(1);
  SealKey seal_key = SealKey::key(key);
  Bytes file = qm::store::seal_bytes(seal_key, qm::as_bytes(kPlain)).value();
};

TEST_F(KeyModeFile, LayoutAndRoundTrip) {
  // The header is 4 bytes of magic, 1 of mode and 16 of salt, 21 together. The ciphertext is as
  // long as the plaintext and a 16-byte tag follows, so the 47 characters of kPlain make a file of
  // 84 bytes.
  ASSERT_EQ(file.size(), 21 + kPlain.size() + 16);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "QMST");
  // The mode byte is 2 for a key and 1 for a passphrase.
  EXPECT_EQ(file[4], 2);
  auto plain = qm::store::open_plain(file, seal_key);
  ASSERT_TRUE(plain.ok()) << plain.error().debug();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kPlain);
}

TEST_F(KeyModeFile, FreshSaltOnEverySave) {
  const Bytes again = qm::store::seal_bytes(seal_key, qm::as_bytes(kPlain)).value();
  // Bytes 5 to 20 are the salt. The file's key is derived from it, so the same record under the
  // same key must also give a different body.
  EXPECT_FALSE(std::equal(file.begin() + 5, file.begin() + 21, again.begin() + 5));
  EXPECT_FALSE(std::equal(file.begin() + 21, file.end(), again.begin() + 21));
  for (const Bytes& f : {file, again}) {
    auto plain = qm::store::open_plain(f, seal_key);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(std::string(plain->begin(), plain->end()), kPlain);
  }
}

TEST_F(KeyModeFile, KeyDerivationIsHkdfOfTheSalt) {
  // Sealing by hand with HKDF-SHA-256(salt, key, "Quenmarrow-Store-v2") gives the same file.
  const ByteView header(file.data(), 21);
  const auto fkey = qm::kdf::hkdf(header.subspan(5, 16), key, qm::as_bytes("Quenmarrow-Store-v2"));
  // The whole header is passed in along with the plaintext. The label here ends in v1 and the
  // derivation's in v2; both are part of the format, and changing either breaks the match with
  // sealed files.
  const Bytes body =
      qm::kdf::seal(fkey, qm::as_bytes("Quenmarrow-Store-v1"), qm::as_bytes(kPlain), header);
  // With four iterators std::equal compares lengths too, so neither side may have bytes left over.
  EXPECT_TRUE(std::equal(body.begin(), body.end(), file.begin() + 21, file.end()));
}

TEST_F(KeyModeFile, HeaderAndBodyFailures) {
  // Flips the lowest bit in a copy, leaving the fixture's file intact. At index 4 this turns mode
  // 2 into 3; modes 1 and 0 are set by hand below.
  const auto altered = [&](std::size_t at) {
    Bytes f = file;
    f[at] ^= 0x01;
    return f;
  };
  // The expected text changes at 21 bytes: anything shorter is no store, while a full header with
  // too little behind it, even 15 bytes where a tag needs 16, reads as a wrong key.
  const struct {
    const char* what;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"empty file", {}, kNotAStore},
      {"20 bytes", Bytes(file.begin(), file.begin() + 20), kNotAStore},
      {"header only", Bytes(file.begin(), file.begin() + 21), kWrongKey},
      {"body shorter than the tag", Bytes(file.begin(), file.begin() + 21 + 15), kWrongKey},
      {"truncated body", Bytes(file.begin(), file.end() - 1), kWrongKey},
      {"magic changed", altered(0), kNotAStore},
      {"magic changed at its end", altered(3), kNotAStore},
      {"key mode 3", altered(4), kNotAStore},
      {"passphrase mode",
       [&] {
         // Mode 1 is a real mode, but the file is opened with a key, so the mismatch is refused
         // before any passphrase derivation.
         Bytes f = file;
         f[4] = 1;
         return f;
       }(),
       kNotAStore},
      {"key mode 0",
       [&] {
         Bytes f = file;
         f[4] = 0;
         return f;
       }(),
       kNotAStore},
      {"first salt byte", altered(5), kWrongKey},
      {"last salt byte", altered(20), kWrongKey},
      {"first body byte", altered(21), kWrongKey},
      {"last tag byte", altered(file.size() - 1), kWrongKey},
      {"extra byte",
       [&] {
         // The header stores no length, so a trailing byte must make authentication fail instead
         // of being ignored.
         Bytes f = file;
         f.push_back(0);
         return f;
       }(),
       kWrongKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_storage(qm::store::open_plain(c.bytes, seal_key), c.error);
  }
  // A key of the right kind with other bytes passes the header check and fails at the body, giving
  // the same text as damage does.
  const auto other = test_key(2);
  expect_storage(qm::store::open_plain(file, SealKey::key(other)), kWrongKey);
  // A passphrase for a key-mode file is refused by the header alone.
  expect_storage(qm::store::open_plain(file, SealKey::passphrase(qm::as_bytes("x"))), kNotAStore);
}

TEST_F(KeyModeFile, EmptyPlaintext) {
  // No plaintext still gives a header and a tag, 37 bytes, and opens to an empty result. That is a
  // success, unlike the bare 21-byte header refused above.
  const Bytes f = qm::store::seal_bytes(seal_key, {}).value();
  ASSERT_EQ(f.size(), 21u + 16u);
  auto plain = qm::store::open_plain(f, seal_key);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->empty());
}

// Saves through a kept buffer, of records that grow past its room, grow within it, shrink and
// grow again: each file is what seal_bytes makes of the record's encoding, of its exact length
// and with its own salt, whatever the buffer held before.
TEST_F(KeyModeFile, AKeptBufferSealsEachRecordAsItIs) {
  qm::store::SaveBuffer buffer;
  Bytes previous;
  for (const std::size_t n : {10, 300'000, 350'000, 0, 2'000'000, 7}) {
    SCOPED_TRACE(n);
    Bytes record(n);
    // The pattern depends on n as well as i, so bytes left from an earlier record would show: the
    // first byte is 10 for n = 10, 224 for 300'000 and 48 for 350'000.
    for (std::size_t i = 0; i < n; ++i) record[i] = static_cast<std::uint8_t>(i * 31 + n);
    auto sealed = buffer.seal(seal_key, record);
    ASSERT_TRUE(sealed.ok()) << sealed.error().debug();
    // Copied out because the next pass seals through the same buffer, and previous must still hold
    // this file then.
    const Bytes made(sealed->begin(), sealed->end());
    // The buffer's seal takes the record and encodes it itself, whereas seal_bytes takes finished
    // bytes. The opened plaintext is therefore compared with the encoding, not with the record.
    const Bytes encoding = qm::encoding::encode(record);
    ASSERT_EQ(made.size(), 21 + encoding.size() + 16);
    // Only magic and mode can be compared with the fixture's file; from byte 5 on the salt
    // differs.
    EXPECT_EQ(Bytes(made.begin(), made.begin() + 5), Bytes(file.begin(), file.begin() + 5));
    auto plain = qm::store::open_plain(made, seal_key);
    ASSERT_TRUE(plain.ok()) << plain.error().debug();
    EXPECT_EQ(Bytes(plain->begin(), plain->end()), encoding);
    if (!previous.empty()) {
      EXPECT_FALSE(std::equal(made.begin() + 5, made.begin() + 21, previous.begin() + 5));
    }
    previous = made;
  }
}

// The buffer keeps its room while the file stays near its size, and lets it go once the file has
// become far smaller, as an old file trimmed on opening does.
TEST_F(KeyModeFile, AKeptBufferShrinksOnceTheFileIsFarSmaller) {
  qm::store::SaveBuffer buffer;
  std::size_t kept = 0;
  // The flag says whether capacity must equal that after the previous seal. It is false at first
  // because kept starts at 0; 3'000'000 and the return to 4'000'000 must reuse the room, and
  // 100'000 must give it up.
  for (const auto& [n, same] : std::vector<std::pair<std::size_t, bool>>{
           {4'000'000, false}, {3'000'000, true}, {4'000'000, true}, {100'000, false}}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(buffer.seal(seal_key, Bytes(n, 7)).ok());
    EXPECT_GE(buffer.capacity(), n);
    EXPECT_EQ(buffer.capacity() == kept, same);
    kept = buffer.capacity();
  }
  // Some slack over the last record is allowed, but far less than the 4'000'000 bytes held before.
  EXPECT_LT(kept, 400'000u);
}

// Argon2id is slow by design: few runs here.
TEST(PassphraseMode, ArgonParametersKnownAnswer) {
  // From the Argon2 reference implementation: argon2 'Quenmarrow-salt!' -id -t 2 -k 19456 -p 1
  // -l 32 -v 13, password "correct horse battery staple".
  qm::store::Salt salt;
  // Sixteen characters for a sixteen-byte salt. std::copy checks no bounds, so a longer string
  // would write past the array.
  const std::string s = "Quenmarrow-salt!";
  std::copy(s.begin(), s.end(), salt.begin());
  auto k = qm::store::derive(qm::as_bytes("correct horse battery staple"), salt);
  ASSERT_TRUE(k.ok());
  // The file header has no place for cost parameters, so a change to those used by derive would
  // make existing passphrase files unreadable. This fixed value catches such a change.
  EXPECT_EQ(qm::text::hex(*k), "c518555720578f2fc2e664a6621315df9153b8332db51be22cac41520f265f87");
}

TEST(PassphraseMode, SealsAndOpensOnlyUnderItsPassphrase) {
  // The hex escape ends at the s after a4 because s is no hex digit; a letter from a to f there
  // would be absorbed into it.
  const std::string pass = "p\xc3\xa4ss phrase ";  // bytes as typed: no trimming
  const Bytes file =
      qm::store::seal_bytes(SealKey::passphrase(qm::as_bytes(pass)), qm::as_bytes(kPlain)).value();
  EXPECT_EQ(file[4], 1);
  auto plain = qm::store::open_plain(file, SealKey::passphrase(qm::as_bytes(pass)));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kPlain);
  // Differs from the right passphrase only by the missing trailing space.
  expect_storage(
      qm::store::open_plain(file, SealKey::passphrase(qm::as_bytes("p\xc3\xa4ss phrase"))),
      kWrongKey);
  // A key for a passphrase-mode file is refused by the header alone.
  const auto key = test_key(1);
  expect_storage(qm::store::open_plain(file, SealKey::key(key)), kNotAStore);
}

TEST(PassphraseMode, EmptyPassphraseIsValid) {
  // The store sets no minimum length: zero bytes are derived from like any other passphrase.
  const SealKey empty = SealKey::passphrase({});
  const Bytes file = qm::store::seal_bytes(empty, qm::as_bytes(kPlain)).value();
  auto plain = qm::store::open_plain(file, empty);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(std::string(plain->begin(), plain->end()), kPlain);
}

TEST(PassphraseMode, OverlongPassphraseIsAStorageError) {
  // 2^32 bytes of address space, never touched: Argon2id refuses the length before reading.
  const std::size_t len = std::size_t{1} << 32;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const ByteView huge(static_cast<const std::uint8_t*>(p), len);
  // The mapping is released before the first assertion, since ASSERT returns early and would
  // otherwise leave it in place.
  const auto r = qm::store::seal_bytes(SealKey::passphrase(huge), qm::as_bytes(kPlain));
  ::munmap(p, len);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), Kind::Storage);
  // rfind from position 0 is a starts-with test; the wording after the prefix is left open.
  EXPECT_EQ(r.error().text().rfind("Argon2id: ", 0), 0u) << r.error().text();
}

// The atomic write, in a directory of its own.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and dir is
    // set only once the directory exists.
    std::string tmpl = (fs::temp_directory_path() / "qm-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  // Runs even if SetUp failed; dir is then empty and remove_all has nothing to remove.
  void TearDown() override { fs::remove_all(dir); }

  // A file that can't be opened reads as an empty string, so tests check existence separately.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The temporary stream is destroyed at the end of the statement, so the content is flushed and
  // closed before the write under test begins.
  static void put(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  static qm::error::Status write(const fs::path& p, const std::string& s) {
    return qm::store::write_atomic(p, qm::as_bytes(s));
  }

  fs::path dir;
};

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir / "account.qmst";
  put(target, "old content");
  // The umask belongs to the whole process, so it is put back right after the write, before any
  // assertion can return.
  const mode_t old_umask = ::umask(0377);  // would leave only 0400 without the explicit mode
  const auto st = write(target, "new content");
  ::umask(old_umask);
  ASSERT_TRUE(st.ok()) << st.error().debug();
  EXPECT_EQ(read(target), "new content");
  EXPECT_FALSE(fs::exists(dir / "account.tmp"));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits. The replaced file's
  // own mode must not carry over.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicWrite, TemporarySiblingNames) {
  // Each target's sibling is found by planting a stale file there: the write removes it.
  const struct {
    // The last extension is replaced by .tmp, or .tmp is added if there is none. A target already
    // ending in .tmp gets a second one, as its sibling would otherwise be the target itself.
    const char* target;
    const char* sibling;
  } cases[] = {{"account.qmst", "account.tmp"},
               {"account", "account.tmp"},
               {"piece.0.bin", "piece.0.tmp"},
               {"already.tmp", "already.tmp.tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    put(dir / c.target, "old");
    put(dir / c.sibling, "stale leftover of a failed write");
    ASSERT_TRUE(write(dir / c.target, "fresh").ok());
    EXPECT_EQ(read(dir / c.target), "fresh");
    EXPECT_FALSE(fs::exists(dir / c.sibling));
  }
}

TEST_F(AtomicWrite, NeverFollowsASymlinkAtTheTemporaryPath) {
  const fs::path target = dir / "account.qmst";
  const fs::path victim = dir / "victim";
  put(victim, "must stay");
  fs::create_symlink(victim, dir / "account.tmp");
  ASSERT_TRUE(write(target, "secret bytes").ok());
  EXPECT_EQ(read(victim), "must stay");
  EXPECT_EQ(read(target), "secret bytes");
  // Renaming the planted link into place would also read back correctly, so the target is checked
  // not to be a link.
  EXPECT_FALSE(fs::is_symlink(target));
  // symlink_status looks at the link itself; a plain exists would follow it and miss one that
  // dangles.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "account.tmp")));

  // A dangling link is not followed into creating its destination either.
  fs::create_symlink(dir / "created-elsewhere", dir / "account.tmp");
  ASSERT_TRUE(write(target, "again").ok());
  EXPECT_FALSE(fs::exists(dir / "created-elsewhere"));
  EXPECT_EQ(read(target), "again");
}

TEST_F(AtomicWrite, FailureKeepsTheTargetAndTheNextWriteSucceeds) {
  // A directory in the target's place makes the rename fail after the sibling was written.
  const fs::path target = dir / "account.qmst";
  // A regular file can't be renamed over a directory, even an empty one.
  fs::create_directory(target);
  const auto st = write(target, "new");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), Kind::Storage);
  EXPECT_NE(st.error().text().find("(os error "), std::string::npos) << st.error().text();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read(dir / "account.tmp"), "new");  // the sibling may remain

  // This removes only an empty directory, which it still is. The leftover sibling stays, so the
  // next write has to cope with it.
  fs::remove(target);
  ASSERT_TRUE(write(target, "newer").ok());
  EXPECT_EQ(read(target), "newer");
  EXPECT_FALSE(fs::exists(dir / "account.tmp"));
}

TEST_F(AtomicWrite, MissingDirectoryIsTheSystemsError) {
  // The write doesn't create parent directories.
  const auto st = write(dir / "absent" / "account.qmst", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), Kind::Storage);
  EXPECT_EQ(st.error().text(), "No such file or directory (os error 2)");
}

// The recovery key.
TEST(RecoveryKey, FormatAndRoundTrip) {
  for (int i = 0; i < 64; ++i) {
    const auto key = qm::rng::random_array<32>();
    const std::string text = qm::store::recovery_key(key);
    // 256 bits at 5 per character need 52 characters; in groups of four that is 13 groups and 12
    // hyphens, 64 in all.
    ASSERT_EQ(text.size(), 64u);
    for (std::size_t j = 0; j < text.size(); ++j) {
      if (j % 5 == 4) {
        EXPECT_EQ(text[j], '-');
      } else {
        EXPECT_TRUE((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= '2' && text[j] <= '7'));
      }
    }
    // 52 characters carry 260 bits, so the last one holds a single key bit followed by four zero
    // bits: 00000 is A and 10000 is Q.
    EXPECT_TRUE(text.back() == 'A' || text.back() == 'Q');
    auto back = qm::store::parse_recovery_key(text);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == key);
  }
  qm::secret::Array<32> zero;
  EXPECT_EQ(qm::store::recovery_key(zero),
            "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
}

TEST(RecoveryKey, ParsingForgivesCaseAndSeparators) {
  const auto key = test_key(7);
  const std::string text = qm::store::recovery_key(key);
  std::string lower, bare, spaced, punctuated;
  for (char c : text) {
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Each hyphen becomes several separator characters, so the parser can't rely on group
    // positions or on one separator between groups.
    if (c == '-') {
      spaced += " \n";
      punctuated += ".,\xe2\x80\x94";  // an em dash, which is not ASCII
    } else {
      bare += c;
      spaced += c;
      punctuated += c;
    }
  }
  for (const std::string& t : {lower, bare, spaced, punctuated, "  " + text + "\r\n"}) {
    auto back = qm::store::parse_recovery_key(t);
    ASSERT_TRUE(back.ok()) << t;
    EXPECT_TRUE(*back == key) << t;
  }
}

TEST(RecoveryKey, Rejections) {
  const std::string valid = qm::store::recovery_key(test_key(9));
  std::string bare;
  for (char c : valid)
    if (c != '-') bare += c;
  // Replaces the 52nd character. B is 00001, R is 10001 and 7 is 11111, each with a spare bit set;
  // accepting them would let several texts stand for one key.
  const auto with_last = [&](char c) { return bare.substr(0, 51) + c; };
  // Built from the text without hyphens so that positions count key characters. The digits 0, 1, 8
  // and 9 must be refused, not skipped as separators are.
  const std::string cases[] = {
      "",
      bare + "A",          // one character too many
      bare.substr(0, 51),  // one character too few
      bare + "AAAA",       // 56 characters: 35 bytes (a possible length, wrong size)
      bare.substr(0, 48),  // 48 characters: 30 bytes
      with_last('B'),      // spare bits set
      with_last('R'),
      with_last('7'),
      "0" + bare.substr(1),  // outside the alphabet
      "1" + bare.substr(1),
      bare.substr(0, 10) + "8" + bare.substr(11),
      bare.substr(0, 10) + "9" + bare.substr(11),
  };
  for (const std::string& c : cases) {
    const auto r = qm::store::parse_recovery_key(c);
    ASSERT_FALSE(r.ok()) << c;
    // One message covers every cause, and display puts the error's kind in front of it.
    EXPECT_EQ(r.error().display(),
              "storage error: that recovery key is not valid; check for typos");
  }
}

}  // namespace
