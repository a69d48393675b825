#include "shell/drop.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/file.hpp"

namespace qm::drop {
namespace {

namespace fs = std::filesystem;

class DroppedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qm-drop-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path file_of(const std::string& name, std::size_t size) const {
    fs::path p = dir / name;
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7));
    return p;
  }

  fs::path dir;
};

// Every part it gives, until the end; nothing when a read fails.
std::optional<Bytes> read_all(Reader& reader, std::size_t part_size) {
  Bytes all;
  for (;;) {
    std::optional<Bytes> part = reader.next(part_size);
    if (!part) return std::nullopt;
    EXPECT_LE(part->size(), part_size);
    if (part->empty()) return all;
    all.insert(all.end(), part->begin(), part->end());
  }
}

TEST_F(DroppedFiles, RegularFilesUpToTheLimitAreReadInParts) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{262145},
                           static_cast<std::size_t>(file::kMaxSize)}) {
    for (std::size_t part : {std::size_t{1000}, std::size_t{786432}}) {
      if (size > 300000 && part < 786432) continue;
      SCOPED_TRACE(std::to_string(size) + " in parts of " + std::to_string(part));
      const fs::path p = file_of("f", size);
      std::optional<Reader> reader = Reader::open(p.string());
      ASSERT_TRUE(reader);
      std::optional<Bytes> got = read_all(*reader, part);
      ASSERT_TRUE(got);
      EXPECT_FALSE(reader->too_large());
      std::ifstream in(p, std::ios::binary);
      Bytes want(size);
      in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(size));
      EXPECT_EQ(*got, want);
      EXPECT_EQ(reader->next(part), Bytes{});  // and stays at its end
    }
  }
}

TEST_F(DroppedFiles, AFileAboveTheLimitIsMarkedAndNotRead) {
  const fs::path p = file_of("big", file::kMaxSize + 1);
  std::optional<Reader> reader = Reader::open(p.string());
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->too_large());
  EXPECT_EQ(reader->next(786432), Bytes{});
  // Sparse, so the test writes nothing: far above the limit is still only marked.
  const fs::path huge = dir / "huge";
  { std::ofstream(huge, std::ios::binary); }
  fs::resize_file(huge, std::uintmax_t{1} << 32);
  std::optional<Reader> sparse = Reader::open(huge.string());
  ASSERT_TRUE(sparse);
  EXPECT_TRUE(sparse->too_large());
}

// Looked at when opened, a file may still grow: reading stops one byte past the limit.
TEST_F(DroppedFiles, AFileThatGrowsPastTheLimitWhileReadIsMarked) {
  const fs::path p = file_of("growing", file::kMaxSize - 10);
  std::optional<Reader> reader = Reader::open(p.string());
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->too_large());
  ASSERT_TRUE(reader->next(1000));
  {
    std::ofstream more(p, std::ios::binary | std::ios::app);
    more << std::string(20, 'x');
  }
  std::optional<Bytes> rest = read_all(*reader, 786432);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(reader->too_large());
  EXPECT_LE(rest->size(), file::kMaxSize - 1000);
}

TEST_F(DroppedFiles, AFileThroughALinkIsRead) {
  const fs::path p = file_of("target", 10);
  fs::create_symlink(p, dir / "link");
  std::optional<Reader> reader = Reader::open((dir / "link").string());
  ASSERT_TRUE(reader);
  std::optional<Bytes> got = read_all(*reader, 786432);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 10u);
}

// Whatever is not a regular file that can be read never reaches the page, and reading it never
// waits (a pipe without a writer would block an ordinary open).
TEST_F(DroppedFiles, NothingButRegularReadableFiles) {
  const struct {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
  } cases[] = {
      {"a directory",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         return d / "sub";
       }},
      {"a pipe",
       [](const fs::path& d) {
         EXPECT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
         return d / "pipe";
       }},
      {"a device", [](const fs::path&) { return fs::path("/dev/null"); }},
      {"a missing file", [](const fs::path& d) { return d / "missing"; }},
      {"a dangling link",
       [](const fs::path& d) {
         fs::create_symlink(d / "gone", d / "dangling");
         return d / "dangling";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Reader::open(c.make(dir).string()));
  }
}

// A regular file that the user may not read. Root reads files whatever their mode, so as root
// the check runs as a user without those rights, in a child process.
TEST_F(DroppedFiles, AFileThatCannotBeReadIsLeftOut) {
  const fs::path p = file_of("secret", 10);
  fs::permissions(p, fs::perms::none);
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        std::_Exit(Reader::open(p.string()) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A drag's list is read a URI at a time, and says how far it has read: the web view is shown no
// more of it than the shell read. Lines end at LF, with or without CR; what follows a CR on its
// line, the blanks around a URI, empty lines, comments and everything after a NUL are left out.
TEST(UriLists, GiveTheirUrisOneAtATimeAndSayHowFarTheyRead) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> uris;
    std::vector<std::size_t> read;  // after each URI
  } cases[] = {
      {"lines ended by CRLF", "file:///a\r\nfile:///bb\r\n", {"file:///a", "file:///bb"}, {11, 23}},
      {"lines ended by LF", "file:///a\nfile:///bb\n", {"file:///a", "file:///bb"}, {10, 21}},
      {"no line break at the end",
       "file:///a\r\nfile:///bb",
       {"file:///a", "file:///bb"},
       {11, 21}},
      {"comments, empty and blank lines",
       "# from a file manager\r\n\r\n \t\r\nfile:///a\r\n#file:///b\r\n\r\n",
       {"file:///a"},
       {40}},
      {"blanks around a URI", " \t file:///a b \t\r\n", {"file:///a b"}, {18}},
      {"text after a CR on its line",
       "file:///a\rfile:///b\nfile:///c\n",
       {"file:///a", "file:///c"},
       {20, 30}},
      {"a NUL ends the list", "file:///a\r\n\0file:///b\r\n"s, {"file:///a"}, {11}},
      {"an empty list", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UriList list(c.text);
    std::vector<std::string> uris;
    std::vector<std::size_t> read;
    for (std::optional<std::string_view> uri = list.next(); uri; uri = list.next()) {
      uris.emplace_back(*uri);
      read.push_back(list.read());
    }
    EXPECT_EQ(uris, c.uris);
    EXPECT_EQ(read, c.read);
    // At its end the list has read everything up to its NUL, and stays there.
    EXPECT_EQ(list.read(), std::string_view(c.text).substr(0, c.text.find('\0')).size());
    EXPECT_FALSE(list.next());
  }
}

// A long list is read only as far as the URIs taken from it.
TEST(UriLists, AreReadNoFurtherThanTheUrisTaken) {
  std::string taken, text;
  for (int i = 0; i < 10000; ++i) {
    const std::string line = "file:///tmp/note%20" + std::to_string(i) + ".txt\r\n";
    if (i < 102) taken += line;
    text += line;
  }
  UriList list(text);
  for (int i = 0; i < 102; ++i) ASSERT_TRUE(list.next());
  EXPECT_EQ(text.substr(0, list.read()), taken);
}

// A line of `length` bytes naming a file, without its line break.
std::string uri_of_length(std::size_t length) {
  return "file:///" + std::string(length - 8, 'x');
}

// Whatever a list holds, no more than its first kListLines lines within its first kListBytes
// bytes are looked at, each at most kLineBytes long; a line past a bound ends the list, and the
// part read never cuts a line.
TEST(UriLists, LookAtNoMoreThanTheirFirstLinesAndBytes) {
  const std::string longest = uri_of_length(kLineBytes), too_long = uri_of_length(kLineBytes + 1);
  std::string lines_only, comments;
  for (std::size_t i = 0; i <= kListLines; ++i) {
    lines_only += "file:///" + std::to_string(i) + "\n";
    comments += "#\n";
  }
  // Lines of 1 KiB with their breaks: 256 fill the bytes taken exactly.
  const std::size_t filling = kListBytes / 1024;
  std::string filled;
  for (std::size_t i = 0; i < filling; ++i) filled += uri_of_length(1023) + "\n";
  std::string overflowing = filled;
  overflowing.insert(overflowing.size() - 1, "x");  // its last break one byte past the bound
  const std::string unended = filled.substr(0, filled.size() - 1);  // no break after the last
  const struct {
    const char* what;
    std::string text;
    std::size_t uris, read;
  } cases[] = {
      {"one line more than the lines taken", lines_only, kListLines,
       lines_only.size() - std::to_string(kListLines).size() - 9},
      {"comments count as lines", comments + "file:///a\n", 0, kListLines * 2},
      {"the longest line, and one after it", longest + "\nfile:///b\n", 2, kLineBytes + 11},
      {"a first line one byte too long", too_long + "\nfile:///b\n", 0, 0},
      {"a too long line after one that is taken", "file:///a\n" + too_long + "\n", 1, 10},
      {"the longest line at the end, unbroken", "file:///a\n" + longest, 2, kLineBytes + 10},
      {"a too long line at the end, unbroken", "file:///a\n" + too_long, 1, 10},
      {"lines that fill the bytes taken", filled, filling, kListBytes},
      {"a last line whose break is past them", overflowing, filling - 1, kListBytes - 1024},
      {"an unbroken last line before their end", unended, filling, kListBytes - 1},
      {"an unbroken last line to their end", unended + "x", filling, kListBytes},
      {"an unbroken last line past their end", unended + "xx", filling - 1, kListBytes - 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UriList list(c.text);
    std::size_t uris = 0;
    while (list.next()) ++uris;
    EXPECT_EQ(uris, c.uris);
    EXPECT_EQ(list.read(), c.read);
    EXPECT_FALSE(list.next());
  }
}

// The bytes past a list's bounds are never touched, let alone copied: a list of 32 MiB of which
// only the bytes within the bounds can be read at all (the rest is memory that may not be read,
// which would end the test) is read to its end as far as its bounds go.
TEST(UriLists, TouchNoByteBeyondTheirBounds) {
  constexpr std::size_t kClaimed = std::size_t{32} << 20;
  void* memory = ::mmap(nullptr, kClaimed, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  ASSERT_EQ(::mprotect(memory, kListBytes, PROT_READ | PROT_WRITE), 0);
  char* bytes = static_cast<char*>(memory);
  const std::string_view list(bytes, kClaimed);
  const struct {
    const char* what;
    std::string line;  // repeated through the bytes that can be read
  } cases[] = {
      {"a first line of 32 MiB", "x"},
      {"lines to their end", "file:///" + std::string(200, 'x') + "\n"},
      {"lines past the lines taken", "#\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < kListBytes; ++i) bytes[i] = c.line[i % c.line.size()];
    UriList uris(list);
    while (uris.next()) {
    }
    EXPECT_LE(uris.read(), kListBytes);
  }
  ::munmap(memory, kClaimed);
}

// A file: URI names a file of this machine when it has no host or the host "localhost"
// (RFC 8089, 2); a path's escapes are undone.
TEST(UriLists, NameLocalFilesOnlyOfThisMachine) {
  const struct {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///etc/hostname", "/etc/hostname"},
      {"file://localhost/etc/hostname", "/etc/hostname"},
      {"file://LocalHost/etc/hostname", "/etc/hostname"},
      {"file:///tmp/a%20b%23", "/tmp/a b#"},
      {"file://otherhost/etc/hostname", std::nullopt},
      {"file://localhost.example/etc/hostname", std::nullopt},
      {"file://127.0.0.1/etc/hostname", std::nullopt},
      {"https://localhost/etc/hostname", std::nullopt},
      {"file:etc/hostname", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(local_path(c.uri), c.path);
  }
}

}  // namespace
}  // namespace qm::drop
