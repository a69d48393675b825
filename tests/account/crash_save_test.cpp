// Saving survives being killed at any moment: a child process saves one account over and over,
// each save a recognisable state, and is killed with SIGKILL at random moments. After every kill
// the file opens and holds the last state the child finished saving or the one it was writing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "account/account.hpp"
#include "account/store.hpp"
#include "tests/support/scale.hpp"

namespace {

namespace fs = std::filesystem;
using qm::account::Account;
using qm::store::SealKey;

constexpr int kKills = 1000;  // at full scale
constexpr std::uint64_t kSeed = 0x5eedc0de;

std::string state_name(std::uint32_t n) {
  return "saved state " + std::to_string(n);
}

qm::Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return qm::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes all of `n` to the pipe or exits: the child has nothing else to do with a failure.
void report(int fd, std::uint32_t n) {
  if (::write(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) ::_exit(3);
}

// The child: saves states first, first + 1, ... until killed, reporting each finished save.
[[noreturn]] void save_forever(Account account, const SealKey& key, const fs::path& path,
                               std::uint32_t first, int report_fd) {
  for (std::uint32_t n = first;; ++n) {
    account.name = state_name(n);
    auto file = account.seal(key);
    if (!file.ok()) ::_exit(4);
    if (!qm::store::write_atomic(path, *file).ok()) ::_exit(5);
    report(report_fd, n);
  }
}

// A killed process leaves the page cache intact, so where the file lives changes only how long
// the test takes: a memory file system, when there is one, keeps the thousand kills quick.
fs::path scratch_root() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

class CrashSave : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (scratch_root() / "qm-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

TEST_F(CrashSave, KilledAtRandomMomentsLeavesThePreviousOrTheNewState) {
  qm::secret::Array<32> raw;
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(0xa0 + i);
  const SealKey key = SealKey::key(raw);
  const fs::path path = dir / "account.qmst";

  Account account = Account::create("crash", "https://mail.example");
  account.name = state_name(0);
  ASSERT_TRUE(qm::store::write_atomic(path, account.seal(key).value()).ok());

  // The kills land anywhere in the first two saves after the child's first finished one.
  const auto started = std::chrono::steady_clock::now();
  constexpr int kTimed = 20;
  for (int i = 0; i < kTimed; ++i)
    ASSERT_TRUE(qm::store::write_atomic(path, account.seal(key).value()).ok());
  const auto save_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count() /
                       kTimed;
  std::mt19937_64 rng(kSeed);
  std::uniform_int_distribution<long> delay_us(0, 2 * std::max<long>(save_us, 50));
  std::uint32_t on_disk = 0;

  const int kills = qm::test::scaled(kKills);
  for (int kill = 0; kill < kills; ++kill) {
    const std::string where = "seed " + std::to_string(kSeed) + ", kill " + std::to_string(kill);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0) << where;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << where;
    if (child == 0) {
      ::close(fds[0]);
      save_forever(std::move(account), key, path, on_disk + 1, fds[1]);
    }
    ::close(fds[1]);

    // Wait for the first finished save, so that the kill lands inside the saving loop.
    std::uint32_t finished = 0;
    ASSERT_EQ(::read(fds[0], &finished, sizeof finished), static_cast<ssize_t>(sizeof finished))
        << where;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(child, SIGKILL), 0) << where;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child) << where;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << where << ": the child stopped by itself with status " << status;
    for (std::uint32_t n; ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);)
      finished = n;
    ::close(fds[0]);

    auto opened = Account::open(read_file(path), key);
    ASSERT_TRUE(opened.ok()) << where << ": " << opened.error().debug();
    const std::string& name = opened->name;
    ASSERT_TRUE(name == state_name(finished) || name == state_name(finished + 1))
        << where << ": found \"" << name << "\" after the save of " << finished << " finished";
    on_disk = name == state_name(finished) ? finished : finished + 1;
    account = std::move(opened).value();
  }
}

}  // namespace
