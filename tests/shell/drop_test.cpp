#include "shell/drop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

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

TEST_F(DroppedFiles, RegularFilesUpToTheLimitAreReadWhole) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{262145},
                           static_cast<std::size_t>(file::kMaxSize)}) {
    SCOPED_TRACE(size);
    const fs::path p = file_of("f", size);
    std::optional<Dropped> got = read_file(p.string());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->too_large);
    ASSERT_EQ(got->bytes.size(), size);
    std::ifstream in(p, std::ios::binary);
    Bytes want(size);
    in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(size));
    EXPECT_EQ(got->bytes, want);
  }
}

TEST_F(DroppedFiles, AFileAboveTheLimitIsMarkedAndNotRead) {
  const fs::path p = file_of("big", file::kMaxSize + 1);
  std::optional<Dropped> got = read_file(p.string());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->too_large);
  EXPECT_TRUE(got->bytes.empty());
  // Sparse, so the test writes nothing: far above the limit is still only marked.
  const fs::path huge = dir / "huge";
  { std::ofstream(huge, std::ios::binary); }
  fs::resize_file(huge, std::uintmax_t{1} << 32);
  got = read_file(huge.string());
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->too_large);
}

TEST_F(DroppedFiles, AFileThroughALinkIsRead) {
  const fs::path p = file_of("target", 10);
  fs::create_symlink(p, dir / "link");
  std::optional<Dropped> got = read_file((dir / "link").string());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes.size(), 10u);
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
    EXPECT_FALSE(read_file(c.make(dir).string()));
  }
}

TEST_F(DroppedFiles, AFileThatCannotBeReadIsLeftOut) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  const fs::path p = file_of("secret", 10);
  fs::permissions(p, fs::perms::none);
  EXPECT_FALSE(read_file(p.string()));
}

}  // namespace
}  // namespace qm::drop
