// The shared setup of the command layer's tests: an App over a directory of the test's own,
// calls through the dispatcher, and the private key store that tests/app/with_bus started.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/keystore.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "protocol/bytes.hpp"

namespace qm::app::test {

namespace fs = std::filesystem;

// The provider on the private bus that with_bus started ("keyring", "scripted", "empty"), or
// empty outside it: the tests never touch the user's own key store.
inline std::string bus_mode() {
  const char* mode = std::getenv("QM_TEST_BUS");
  return mode ? mode : "";
}

// A test of one provider skips outside with_bus; on another provider's bus it fails, since its
// CTest entry's filter has gone wrong (a fixture renamed, say).
#define QM_NEEDS_BUS(mode)                                                                    \
  if (::qm::app::test::bus_mode().empty())                                                    \
    GTEST_SKIP() << "runs on the private bus of tests/app/with_bus " << (mode);               \
  else if (::qm::app::test::bus_mode() != (mode))                                             \
  FAIL() << "runs on the private bus of tests/app/with_bus " << (mode) << ", not on that of " \
         << ::qm::app::test::bus_mode()

inline Args json(std::string_view text) {
  Args a;
  a.body.assign(text.begin(), text.end());
  return a;
}

inline Args raw(ByteView bytes) {
  return {Args::Form::Raw, Bytes(bytes.begin(), bytes.end())};
}

// "error: {text}", "raw: {n} bytes" or the JSON text itself.
inline std::string shown(const Answer& a) {
  switch (a.kind) {
    case Answer::Kind::Json:
      return a.text;
    case Answer::Kind::Raw:
      return "raw: " + std::to_string(a.raw.size()) + " bytes";
    default:
      return "error: " + a.text;
  }
}

inline Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A JSON array of the bytes.
inline std::string byte_array(ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Runs a command of the shell tools on the private bus; its exit status.
inline int sh(const std::string& command) {
  return std::system(command.c_str());
}

inline const std::string kEntry = std::string("service ") + kAppId + " username " +
                                  keystore::kUsername + " target " + keystore::kTarget;

// Writes `secret` as an item that matches the entry (with further attributes), as another
// program would.
inline void store_with_tool(const std::string& secret, const std::string& extra = "") {
  const fs::path file = fs::temp_directory_path() / ("qm-secret-" + std::to_string(::getpid()));
  { std::ofstream(file, std::ios::binary) << secret; }
  EXPECT_EQ(sh("secret-tool store --label=other " + kEntry + " " + extra + " < " + file.string()),
            0);
  fs::remove(file);
}

// Apps whose account files lie in a directory of this test (not created yet), over an empty
// key store. `app` is the first of them.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qm-app-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (bus_mode() == "keyring") sh("secret-tool clear " + kEntry);
    if (bus_mode() == "scripted") control("Reset");
    app.emplace(settings());
  }
  void TearDown() override {
    app.reset();
    fs::remove_all(dir);
  }

  // The account file of the App named `name`.
  fs::path account(const std::string& name = "main") const {
    return dir / name / "data" / kAccountFile;
  }
  Settings settings(const std::string& name = "main") const { return {account(name), {}}; }

  Answer call(std::string_view name, std::string_view args = "") {
    return dispatch(*app, name, json(args));
  }
  std::string text(std::string_view name, std::string_view args = "") {
    return shown(call(name, args));
  }

  // A method of the scripted Secret Service's test object, with its arguments in GVariant text.
  static void control(const std::string& method_and_arguments) {
    ASSERT_EQ(sh("gdbus call --session --timeout 60 -d org.freedesktop.secrets -o /test -m "
                 "test.Control." +
                 method_and_arguments + " >/dev/null"),
              0);
  }

  fs::path dir;
  std::optional<App> app;
};

}  // namespace qm::app::test
