// The shared setup of the end-to-end client tests: a mailbox server on 127.0.0.1 with its own
// CA, a directory per test, and two clients, Alice and Bob, who know each other.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/client.hpp"
#include "net/http.hpp"
#include "net/mailbox.hpp"
#include "protocol/ratchet.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "protocol/wire.hpp"
#include "tests/mailbox/server.hpp"
#include "tests/support/result.hpp"

namespace qm::client::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().display();
}

using test::take;

inline void expect_ok(const Status& s) {
  EXPECT_TRUE(s.ok()) << s.error().display();
}

// Each test has its own directory and its own mailbox server on 127.0.0.1.
class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(test::mailbox::Options options = {}) : server(std::move(options)) {}

  void SetUp() override {
    server.start();
    dir = fs::temp_directory_path() /
          ("qm-client-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  http::AgentSettings agent() const { return {server.ca_pem(), 10s}; }

  fs::path file(const char* name) const { return dir / (std::string(name) + ".quenmarrow"); }

  Result<Client> create(const fs::path& path, const secret::Array<32>& key, const char* name) {
    return Client::create(path, std::nullopt, key, name, server.base_url(), agent());
  }

  static secret::Array<32> new_key() { return secret::Array<32>(rng::random_array<32>()); }

  test::mailbox::Server server;
  fs::path dir;
};

// A full synchronisation as the application runs it: plan, fetch, apply, acknowledge (what fails
// goes out again with the next pass), fetch again what came back full, then the due invite
// publication.
inline std::vector<account::Event> sync(Client& c) {
  std::vector<account::Event> events;
  for (std::optional<SyncPlan> plan = c.sync_plan(); plan;) {
    auto fetched = plan->fetch();
    if (!fetched.ok()) {
      ADD_FAILURE() << fetched.error().display();
      return events;
    }
    Applied applied = take(c.sync_apply(*plan, *fetched));
    c.unacknowledged(*plan, plan->ack(applied.acks));
    events.insert(events.end(), applied.events.begin(), applied.events.end());
    plan = plan->again(applied);
  }
  if (auto due = c.invite_due(); due && publish(c.transport(), *due).ok())
    expect_ok(c.invite_refreshed());
  return events;
}

inline account::Message send(Client& c, const std::string& contact, std::string_view text) {
  Outgoing out = take(c.send_prepare(contact, text));
  if (auto failed = out.deliver()) ADD_FAILURE() << failed->display();
  return take(c.send_finish(std::move(out)));
}

// The events' kinds and contacts, for failure messages.
inline std::string describe(const std::vector<account::Event>& events) {
  std::string out;
  for (const account::Event& e : events)
    std::visit(
        [&](const auto& v) {
          using E = std::decay_t<decltype(v)>;
          out += std::is_same_v<E, account::MessageEvent>   ? "Message "
                 : std::is_same_v<E, account::RequestEvent> ? "Request "
                                                            : "Call ";
          out += v.contact + "\n";
        },
        e);
  return out;
}

inline bool is_message(const account::Event& e, const std::string& contact,
                       const account::Message& m) {
  const auto* msg = std::get_if<account::MessageEvent>(&e);
  return msg && msg->contact == contact && msg->message_id == text::hex(m.id);
}

inline const account::Message& last_message(const Client& c, const std::string& contact) {
  return c.account().contacts.at(contact).messages.back();
}

// An envelope of the shape of `envelope`, a ratchet message, with a random header: no session
// recognises it.
inline Bytes with_random_header(ByteView envelope) {
  wire::Envelope e = take(wire::Envelope::decode(envelope));
  auto& header = std::get<ratchet::RatchetMessage>(e.message).header;
  rng::fill(header.data(), header.size());
  return e.encode();
}

// Stuffing's headers: the real ones of its sender's chain, which the user's session of that
// sender recognises, or random ones, which nothing does.
enum class Headers { Real, Random };

class ConversationTest : public ClientTest {
 protected:
  explicit ConversationTest(test::mailbox::Options options = {}) : ClientTest(std::move(options)) {}

  void SetUp() override {
    ClientTest::SetUp();
    alice.emplace(take(create(file("alice"), alice_key, "Alice")));
    bob.emplace(take(create(file("bob"), bob_key, "Bob")));
    alice_id = text::hex(alice->account().identity.public_identity.fingerprint());
    bob_id = text::hex(bob->account().identity.public_identity.fingerprint());
    const invite::InviteCode code = take(alice->invite());
    EXPECT_EQ(take(bob->add_contact(code.to_string(), std::nullopt)), alice_id);
    // The first synchronisation of the day records the day.
    EXPECT_TRUE(sync(*alice).empty());
    EXPECT_TRUE(sync(*bob).empty());
  }

  // Bob's first text reaches Alice as a request, which she accepts.
  void introduce() {
    const account::Message hello = send(*bob, alice_id, "hello Alice");
    const auto events = sync(*alice);
    ASSERT_EQ(events.size(), 2u) << describe(events);
    EXPECT_TRUE(std::holds_alternative<account::RequestEvent>(events[0]));
    EXPECT_TRUE(is_message(events[1], bob_id, hello)) << describe(events);
    expect_ok(alice->accept(bob_id));
  }
  // And she answers: Bob has heard from her, so his texts go without his initial message.
  void introduce_and_answer() {
    introduce();
    send(*alice, bob_id, "hi Bob");
    ASSERT_EQ(sync(*bob).size(), 1u);
  }

  // A contact in memory, who read Alice's invite link and wrote to her, and whom she accepted.
  account::Account accepted_contact(const char* name) {
    if (!code) code = take(alice->invite());
    account::Account a = account::Account::create(name, server.base_url());
    const mailbox::Mailbox directory(server.base_url(), agent());
    const std::optional<Bytes> bundle = take(directory.get_bundle(code->directory_key()));
    EXPECT_TRUE(bundle && a.add_contact(*code, *bundle, std::nullopt).ok());
    const account::Prepared hello = take(a.prepare_text(alice_id, "hello"));
    for (const account::Delivery& d : hello.deliveries) server.deposit(d.inbox, d.envelope);
    EXPECT_TRUE(a.record_sent(alice_id, hello.message).ok());
    const std::string id = text::hex(a.identity.public_identity.fingerprint());
    EXPECT_EQ(sync(*alice).size(), 2u);
    expect_ok(alice->accept(id));
    return a;
  }

  // Envelopes of `from` that no session of Alice's opens, `size` bytes each (the largest that
  // anything waits with by default), to the inbox its session writes to or to `into`: one that
  // only those whom Alice answered know.
  void flood(account::Account& from, int count, Headers headers,
             std::size_t size = account::kMaxWaitingItem,
             std::optional<inbox::InboxId> into = std::nullopt) {
    for (int i = 0; i < count; ++i) {
      const account::Delivery d = take(from.prepare_text(alice_id, "x")).deliveries.back();
      wire::Envelope envelope = take(wire::Envelope::decode(d.envelope));
      auto& message = std::get<ratchet::RatchetMessage>(envelope.message);
      if (headers == Headers::Random) rng::fill(message.header.data(), message.header.size());
      message.body.resize(size - 8 * 1024);
      rng::fill(message.body.data(), message.body.size());
      const Bytes stuffed = envelope.encode();
      ASSERT_EQ(stuffed.size(), size);
      server.deposit(into.value_or(d.inbox), stuffed);
    }
  }

  secret::Array<32> alice_key = new_key(), bob_key = new_key();
  std::optional<Client> alice, bob;
  std::optional<invite::InviteCode> code;  // Alice's, once a test asks for it
  std::string alice_id, bob_id;
};

}  // namespace qm::client::e2e
