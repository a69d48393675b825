// What main calls: the data and download directories from the environment, the context built on
// a named thread with an 8 MiB stack, and the exit status of a failed start.
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "app/dirs.hpp"
#include "tests/app/app_support.hpp"

namespace qm::app::test {
namespace {

// Sets (or, with nullopt, removes) environment variables for one scope.
class Env {
 public:
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::string shown_path(const error::Result<fs::path, std::string>& r) {
  return r.ok() ? r.value().string() : r.error();
}

TEST(Directories, DataDirectoryFromTheEnvironment) {
  struct Case {
    std::optional<std::string> data_home, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data/home", "/h", "/data/home/app.quenmarrow"},
      {"relative/data", "/h", "/h/.local/share/app.quenmarrow"},
      {"", "/h", "/h/.local/share/app.quenmarrow"},
      {std::nullopt, "/h", "/h/.local/share/app.quenmarrow"},
  };
  for (const Case& c : cases) {
    Env env;
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("HOME", c.home);
    EXPECT_EQ(shown_path(dirs::data_dir()), c.expected);
  }
  // The account file sits in it; nothing is created.
  Env env;
  env.set("XDG_DATA_HOME", "/nonexistent-qm-data");
  const auto settings = startup::settings();
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->account, fs::path("/nonexistent-qm-data/app.quenmarrow/account.quenmarrow"));
  EXPECT_FALSE(fs::exists("/nonexistent-qm-data"));
}

TEST(Directories, DownloadDirectoryFromUserDirs) {
  const fs::path config = fs::temp_directory_path() / ("qm-config-" + std::to_string(::getpid()));
  fs::create_directories(config);
  Env env;
  env.set("XDG_CONFIG_HOME", config.string());
  env.set("HOME", "/home/u");
  const auto with = [&](const std::string& content) {
    std::ofstream(config / "user-dirs.dirs") << content;
    return shown_path(dirs::download_dir());
  };
  EXPECT_EQ(with("# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n"),
            "/home/u/Dl");
  EXPECT_EQ(with("XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"), "/srv/downloads");
  EXPECT_EQ(with("XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"), "unknown path");
  EXPECT_EQ(with("XDG_DOWNLOAD_DIR=\"relative\"\n"), "unknown path");
  fs::remove_all(config);
  EXPECT_EQ(shown_path(dirs::download_dir()), "unknown path");
}

TEST(Startup, BuildsOnANamedThreadWithALargeStack) {
  const auto seen =
      startup::build_on_large_stack<std::pair<std::size_t, std::string>>("qm-context", [] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::make_pair(size, std::string(name));
      });
  EXPECT_GE(seen.first, startup::kStackSize);
  EXPECT_EQ(seen.second, "qm-context");
}

TEST(StartupDeathTest, FailedStartsExitWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      startup::build_on_large_stack<int>("qm-context", []() -> int { error::fatal("boom"); }),
      ::testing::ExitedWithCode(101),
      "the generated application context failed during its creation\n");
  EXPECT_EXIT(startup::fail(startup::kRunFailed, "no display"), ::testing::ExitedWithCode(101),
              "error while running Quenmarrow: no display\n");
  // Without a home directory (a user the system does not know) and without an absolute
  // XDG_DATA_HOME, the setup's settings fail with "unknown path".
  if (::geteuid() != 0) GTEST_SKIP() << "changing to an unknown user needs root";
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        ::setenv("XDG_DATA_HOME", "relative", 1);
        if (::setuid(54321) != 0) std::exit(3);
        const auto settings = startup::settings();
        if (settings.ok()) std::exit(4);
        startup::fail(settings.error());
      },
      ::testing::ExitedWithCode(101), "^unknown path\n$");
}

}  // namespace
}  // namespace qm::app::test
