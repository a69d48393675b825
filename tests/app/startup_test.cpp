// What main calls: the data and download directories from the environment, the context built on
// a named thread with an 8 MiB stack, and the exit status of a failed start.
#include "app/startup.hpp"

#include <fcntl.h>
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
  // The old value is saved before the new one is applied, so set may be called several times on
  // one Env, even for the same name.
  void set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv or unsetenv changes that variable. A variable that was unset is kept as nullopt,
    // which is not the same as an empty one.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    apply(name, value);
  }
  // Undone from the last change to the first: after two calls for one name, the value from before
  // the first call is applied last and stays.
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  // An empty string sets the variable to nothing, while nullopt removes it; the tables below have
  // a row for each.
  static void apply(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The names are kept as bare pointers, so they must outlive the Env; string literals do.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Folds path and error into one string, so that a table can expect "unknown path" in the same
// column as a path.
std::string shown_path(const error::Result<fs::path, std::string>& r) {
  return r.ok() ? r.value().string() : r.error();
}

TEST(Directories, DataDirectoryFromTheEnvironment) {
  struct Case {
    std::optional<std::string> data_home, home;
    std::string expected;
  };
  // Only an absolute XDG_DATA_HOME counts; a relative, empty or unset one falls back to
  // .local/share under HOME.
  const Case cases[] = {
      {"/data/home", "/h", "/data/home/app.quenmarrow"},
      {"relative/data", "/h", "/h/.local/share/app.quenmarrow"},
      {"", "/h", "/h/.local/share/app.quenmarrow"},
      {std::nullopt, "/h", "/h/.local/share/app.quenmarrow"},
  };
  for (const Case& c : cases) {
    // One Env for each row, so the environment is restored before the next row is applied.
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
  // Asking for the settings only works out the path: even the parent directory must still be
  // missing afterwards.
  EXPECT_FALSE(fs::exists("/nonexistent-qm-data"));
}

// The web engine's cache: the application's own folder among the user's caches.
TEST(Directories, CacheDirectoryFromTheEnvironment) {
  struct Case {
    std::optional<std::string> cache_home, home;
    std::string expected;
  };
  // The last row has a relative HOME, which does no harm because the absolute XDG_CACHE_HOME
  // decides without it.
  const Case cases[] = {
      {"/cache/home", "/h", "/cache/home/app.quenmarrow"},
      {"relative/cache", "/h", "/h/.cache/app.quenmarrow"},
      {"", "/h", "/h/.cache/app.quenmarrow"},
      {std::nullopt, "/h", "/h/.cache/app.quenmarrow"},
      {"/cache/home", "relative", "/cache/home/app.quenmarrow"},
  };
  for (const Case& c : cases) {
    Env env;
    env.set("XDG_CACHE_HOME", c.cache_home);
    env.set("HOME", c.home);
    EXPECT_EQ(shown_path(dirs::cache_dir()), c.expected);
  }
}

TEST(Directories, DownloadDirectoryFromUserDirs) {
  const fs::path config = fs::temp_directory_path() / ("qm-config-" + std::to_string(::getpid()));
  fs::create_directories(config);
  Env env;
  env.set("XDG_CONFIG_HOME", config.string());
  env.set("HOME", "/home/u");
  // The temporary stream truncates the file, writes it and closes at the end of the statement, so
  // download_dir reads the complete content of this case and nothing of the one before.
  const auto with = [&](const std::string& content) {
    std::ofstream(config / "user-dirs.dirs") << content;
    return shown_path(dirs::download_dir());
  };
  // The file as the shell sources it: the last assignment wins.
  struct Case {
    const char* what;
    std::string content, expected;
  };
  // Some rows follow from shell rules: an assignment with a command after it holds for that
  // command alone, so /srv/a stands; $HOMER is a different variable from $HOME; and blanks around
  // = make the line no assignment at all.
  const Case cases[] = {
      {"among others",
       "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n",
       "/home/u/Dl"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "/srv/downloads"},
      {"missing", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "unknown path"},
      {"relative", "XDG_DOWNLOAD_DIR=\"relative\"\n", "unknown path"},
      {"the last of two", "XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"/srv/last\"\n",
       "/srv/last"},
      {"a relative last", "XDG_DOWNLOAD_DIR=\"/srv/first\"\nXDG_DOWNLOAD_DIR=\"later\"\n",
       "unknown path"},
      {"leading blanks", " \t XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "/home/u/Dl"},
      {"a trailing comment", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"  # mine\n", "/home/u/Dl"},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/Dl\n", "/home/u/Dl"},
      {"unquoted with a comment", "XDG_DOWNLOAD_DIR=/srv/dl # mine", "/srv/dl"},
      {"a blank inside quotes", "XDG_DOWNLOAD_DIR=\"$HOME/My Downloads\"\n",
       "/home/u/My Downloads"},
      {"escapes inside quotes", "XDG_DOWNLOAD_DIR=\"/srv/a\\\"b\\\\c\"\n", "/srv/a\"b\\c"},
      {"an escaped $HOME", "XDG_DOWNLOAD_DIR=\"\\$HOME/Dl\"\n", "unknown path"},
      {"single quotes: no expansion", "XDG_DOWNLOAD_DIR='$HOME/Dl'\n", "unknown path"},
      {"single quotes", "XDG_DOWNLOAD_DIR='/srv/q'\n", "/srv/q"},
      {"$HOME alone", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/u"},
      {"another variable", "XDG_DOWNLOAD_DIR=\"$HOMER/Dl\"\n", "unknown path"},
      {"commented out", "XDG_DOWNLOAD_DIR=\"/srv/a\"\n# XDG_DOWNLOAD_DIR=\"/srv/b\"\n", "/srv/a"},
      {"a longer name", "XDG_DOWNLOAD_DIRS=\"/srv/b\"\n", "unknown path"},
      {"a command after it", "XDG_DOWNLOAD_DIR=\"/srv/a\"\nXDG_DOWNLOAD_DIR=\"/srv/b\" run\n",
       "/srv/a"},
      {"an open quote", "XDG_DOWNLOAD_DIR=\"/srv/a\"\nXDG_DOWNLOAD_DIR=\"/srv/b\n", "/srv/a"},
      {"blanks around =", "XDG_DOWNLOAD_DIR = \"/srv/a\"\n", "unknown path"},
  };
  for (const Case& c : cases) EXPECT_EQ(with(c.content), c.expected) << c.what;
  // With the folder gone, a missing file must give the same error as a file without the entry.
  fs::remove_all(config);
  EXPECT_EQ(shown_path(dirs::download_dir()), "unknown path");
}

TEST(DirectoriesDeathTest, ADirectoryThatCanBeWrittenButNotListedTakesFiles) {
  // Forked where it stands, so that the child works in this directory of the test's own.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The "threadsafe" style would run the test again from its start in a new process, where another
  // pid gives dir another name, and the parent would not find "saved" in its own.
  GTEST_FLAG_SET(death_test_style, "fast");
  const fs::path dir = fs::temp_directory_path() / ("qm-unlisted-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const uid_t other = 54321;  // root lists everything: the check runs as a user of no rights
  // The child gives up root below, so the directory must belong to the user it becomes; otherwise
  // the owner bits of mode 0300 would not apply to it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), other, other), 0);
  }
  // Write and search without read: entries can be created and reached by name, but the directory
  // cannot be opened for reading.
  fs::permissions(dir, fs::perms(0300));
  // Each step that can fail has its own exit status, 2 to 5, so a failure shows where it stopped.
  // The group is changed before the user, since after setuid the process no longer has the right
  // to change it.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(other) != 0 || ::setuid(other) != 0)) std::exit(2);
        if (::open(dir.c_str(), O_RDONLY | O_DIRECTORY) >= 0) std::exit(3);  // it can be listed
        auto opened = dirs::Directory::open(dir);
        if (!opened.ok()) std::exit(4);
        auto file = opened.value().create_new("saved", 0600);
        if (!file.ok() || file.value().write_all(as_bytes(std::string_view("bytes"))) != 0 ||
            file.value().close() != 0)
          std::exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::is_regular_file(dir / "saved"));
  // Read permission has to come back first, because remove_all lists the directory to empty it.
  fs::permissions(dir, fs::perms::owner_all);
  fs::remove_all(dir);
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(Startup, BuildsOnANamedThreadWithALargeStack) {
  // The lambda runs on the new thread and reports that thread's own attributes; the pair comes
  // back to the test as the result of the build. The name buffer has 16 bytes, the Linux limit
  // with the ending zero.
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
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(seen.first, startup::kStackSize);
  EXPECT_EQ(seen.second, "qm-context");
}

TEST(StartupDeathTest, FailedStartsExitWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The failure happens on the built thread, yet the whole process must end with 101 and the
  // message on stderr.
  EXPECT_EXIT(
      startup::build_on_large_stack<int>("qm-context", []() -> int { error::fatal("boom"); }),
      ::testing::ExitedWithCode(101),
      "the generated application context failed during its creation\n");
  EXPECT_EXIT(startup::fail(startup::kRunFailed, "no display"), ::testing::ExitedWithCode(101),
              "error while running Quenmarrow: no display\n");
  // Without a home directory (a user the system does not know) and without an absolute
  // XDG_DATA_HOME, the setup's settings fail with "unknown path".
  if (::geteuid() != 0) GTEST_SKIP() << "changing to an unknown user needs root";
  // The environment and the user change only in the child. Statuses 3 and 4 mark a failed setuid
  // and settings that unexpectedly succeeded, and the anchored pattern allows nothing else on
  // stderr.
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
