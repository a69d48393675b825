// Two users in this process, Alice and Bob, each with an App over an account file of their own,
// on a mailbox server of the test's own (HTTPS on 127.0.0.1), sharing the test's download
// directory. Their accounts are installed straight into the Apps, so the key store plays no
// part; everything else goes through the dispatcher.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/store.hpp"
#include "app/commands.hpp"
#include "app/state.hpp"
#include "net/client.hpp"
#include "protocol/clock.hpp"
#include "protocol/rng.hpp"
#include "tests/app/app_support.hpp"
#include "tests/mailbox/server.hpp"
#include "tests/support/fakes.hpp"

namespace qm::app::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline Args args(const Json& j) {
  return json(j.dump());
}

// The answer's JSON value; an error or raw answer fails the test and gives null.
inline Json value_of(const Answer& a) {
  if (a.kind != Answer::Kind::Json) {
    ADD_FAILURE() << shown(a);
    return nullptr;
  }
  return Json::parse(a.text);
}

// The upload body: the header's length (little-endian), the header, the file.
inline Bytes upload(std::string_view header, ByteView file) {
  const auto n = static_cast<std::uint32_t>(header.size());
  Bytes body(4 + header.size() + file.size());
  for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(header.begin(), header.end(), body.begin() + 4);
  std::copy(file.begin(), file.end(), body.begin() + 4 + header.size());
  return body;
}

inline Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A JPEG picture with a comment and camera data, and the same picture without them.
inline const Bytes kScanData = {0x12, 0x34, 0x56, 0x78};
inline Bytes segment(std::uint8_t marker, const Bytes& payload) {
  Bytes s = {0xFF, marker, std::uint8_t((payload.size() + 2) >> 8),
             std::uint8_t(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}
inline Bytes jpeg(bool with_metadata) {
  Bytes out = {0xFF, 0xD8};
  const auto add = [&](const Bytes& part) { out.insert(out.end(), part.begin(), part.end()); };
  if (with_metadata) {
    add(segment(0xE1, bytes_of(std::string("Exif\0\0", 6) + "GPS 52.37N 4.89E camera serial")));
    add(segment(0xFE, bytes_of("taken at home")));
  }
  add(segment(0xDB, [] {
    Bytes t(65, 1);
    t[0] = 0;
    return t;
  }()));
  add(segment(0xC0, {8, 0, 8, 0, 8, 1, 1, 0x11, 0}));
  add(segment(0xDA, {1, 1, 0, 0, 0x3F, 0}));
  add(kScanData);
  add({0xFF, 0xD9});
  return out;
}

inline bool contains(const Bytes& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Points the user directories of this process at `config` for one scope.
class UserDirs {
 public:
  UserDirs(const fs::path& config, const fs::path& downloads) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) saved_ = old;
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs")
        << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  }
  ~UserDirs() {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

 private:
  std::optional<std::string> saved_;
};

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("qm-pair-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    downloads = dir / "downloads";
    fs::create_directories(downloads);
    user_dirs.emplace(dir / "config", downloads);
    server.start();
    alice.emplace(settings("alice"));
    bob.emplace(settings("bob"));
    alice_id = install(*alice, "alice", "Alice");
    bob_id = install(*bob, "bob", "Bob");
  }
  void TearDown() override {
    alice.reset();
    bob.reset();
    server.stop();
    user_dirs.reset();
    fs::remove_all(dir);
  }

  fs::path account(const std::string& who) const { return dir / who / kAccountFile; }
  http::AgentSettings agent() const { return {server.ca_pem(), 10s}; }
  Settings settings(const std::string& who) const { return {account(who), agent()}; }

  // A new account in `app`'s slot; its contact id.
  std::string install(App& app, const std::string& who, const std::string& name) {
    fs::create_directories(account(who).parent_path());
    const secret::Array<32> key(rng::random_array<32>());
    keys.insert_or_assign(who, key);
    auto made =
        client::Client::create(account(who), std::nullopt, key, name, server.base_url(), agent());
    if (!made.ok()) {
      ADD_FAILURE() << made.error().display();
      return "";
    }
    const std::string id = made->account().identity.public_identity.contact_id();
    app.lock().value().slot().emplace(std::move(made).value());
    return id;
  }

  // The account as its file holds it.
  account::Account on_disk(const std::string& who) const {
    return account::Account::open(read_bytes(account(who)), store::SealKey::key(keys.at(who)))
        .value();
  }

  static Answer call(App& app, std::string_view name, const Json& j = Json::object()) {
    return dispatch(app, name, args(j));
  }
  static std::string text(App& app, std::string_view name, const Json& j = Json::object()) {
    return shown(call(app, name, j));
  }

  // Alice adds Bob from his invite link, her first text reaches him as a request, and he
  // accepts it.
  void introduce() {
    const Json me = value_of(call(*bob, "me"));
    ASSERT_TRUE(me["invite"].is_string()) << me.dump();
    ASSERT_EQ(text(*alice, "add_contact", {{"code", me["invite"]}, {"name", "Bob"}}),
              Json(bob_id).dump());
    ASSERT_EQ(value_of(call(*alice, "send", {{"id", bob_id}, {"text", "hello Bob"}}))["text"],
              "hello Bob");
    const Json events = value_of(call(*bob, "sync"));
    ASSERT_EQ(events.size(), 2u) << events.dump();
    ASSERT_EQ(text(*bob, "accept", {{"id", alice_id}}), "null");
  }

  fs::path dir, downloads;
  std::optional<UserDirs> user_dirs;
  // The server reads the process clock, so that a test that moves it moves both sides.
  static qm::test::mailbox::Options server_options() {
    qm::test::mailbox::Options options;
    options.clock = [] { return clock::now_unix(); };
    return options;
  }
  qm::test::mailbox::Server server{server_options()};
  std::optional<App> alice, bob;
  std::string alice_id, bob_id;
  std::map<std::string, secret::Array<32>> keys;
};

}  // namespace qm::app::test
