// Synchronisations of an account against a mailbox server in memory, whose inboxes are the
// account's real ones: what a pass applies, leaves on the server (and records), holds here or
// acknowledges; two copies of one account; waiting newcomers; and the holding area.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "account/account.hpp"
#include "protocol/clock.hpp"
#include "protocol/encoding.hpp"
#include "protocol/kdf.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "tests/account/pair.hpp"
#include "tests/support/fakes.hpp"

namespace qm::account::test {
namespace {

constexpr std::uint64_t kNow = 1'800'000'000;  // a Tuesday, 08:00 UTC
constexpr std::uint64_t kDay = clock::kSecondsPerDay;

// A mailbox server in memory: each inbox's items with the ids it gave them, oldest first.
struct Server {
  std::map<inbox::InboxId, std::vector<std::pair<std::uint64_t, Bytes>>> inboxes;
  std::uint64_t next_id = 1;

  void put(const inbox::InboxId& inbox, Bytes item) {
    inboxes[inbox].emplace_back(next_id++, std::move(item));
  }
  void put(const std::vector<Delivery>& deliveries) {
    for (const Delivery& d : deliveries) put(d.inbox, d.envelope);
  }
  std::size_t count(const inbox::InboxId& inbox) const {
    const auto it = inboxes.find(inbox);
    return it == inboxes.end() ? 0 : it->second.size();
  }
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& [inbox, items] : inboxes) n += items.size();
    return n;
  }
};

inbox::InboxId fixed_inbox(const Account& a) {
  return inbox::inbox_id(inbox::InboxKey::fixed(a.prekeys.inbox_seed).public_key());
}
inbox::InboxId daily_inbox(const Account& a, std::uint64_t day) {
  return inbox::inbox_id(inbox::InboxKey::blinded(a.identity.inbox_seed, day).public_key());
}

// Synchronisations of one account as the client runs them, at the clock's time: the inboxes of
// its plan fetched, what the pass does not keep acknowledged, the day recorded.
Pass sync(Account& a, Server& server) {
  const std::uint64_t now = clock::now_unix();
  std::vector<FetchedInbox> fetched;
  for (const inbox::InboxKey& key :
       inbox::sync_keys(a.prekeys.inbox_seed, a.identity.inbox_seed, a.synced_day, now)) {
    FetchedInbox f{inbox::inbox_id(key.public_key()), {}};
    for (const auto& [id, item] : server.inboxes[f.inbox])
      f.items.push_back({id, item, kdf::sha256(item)});
    fetched.push_back(std::move(f));
  }
  Pass pass = a.apply(fetched, now);
  EXPECT_EQ(pass.stays.size(), fetched.size());
  for (std::size_t k = 0; k < fetched.size(); ++k) {
    auto& items = server.inboxes[fetched[k].inbox];
    std::size_t i = 0;
    std::erase_if(items, [&](const auto&) { return !pass.stays[k][i++]; });
  }
  a.synced_day = now / kDay;
  return pass;
}

bool is_request(const Event& e, const std::string& id) {
  const auto* r = std::get_if<RequestEvent>(&e);
  return r && r->contact == id;
}

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  rng::fill(b.data(), n);
  return b;
}

// A ratchet message that no session opens, of `size` bytes.
Bytes junk(std::size_t size = 1000) {
  ratchet::RatchetMessage m;
  m.header = random_bytes(64);
  m.body = random_bytes(size > 80 ? size - 80 : 1);
  return wire::Envelope{std::move(m)}.encode();
}

// Bob's account, on a clock of the test's own, with contacts who found him through his invite:
// each writes first (Bob's fixed inbox), Bob accepts and answers, and from then on each writes
// to his daily inbox.
struct Bob {
  ::qm::test::ScopedClock clock{kNow * 1000};
  Account bob = Account::create("Bob", "https://mail.example");
  std::string bob_id = id_of(bob);
  Publish publish = bob.invite_publish(kNow).value();
  std::size_t bundles = 0;
  Server server;

  void at(std::uint64_t now) { clock.set(static_cast<std::int64_t>(now) * 1000); }

  // A new account that read Bob's invite and fetched a bundle with it.
  Account stranger(const char* name) {
    Account a = Account::create(name, "");
    const Bytes& bundle =
        bundles < publish.one_time.size() ? publish.one_time[bundles++] : *publish.fallback;
    EXPECT_TRUE(a.add_contact(bob.invite_code(), bundle, std::nullopt).ok());
    return a;
  }
  // Its text, sent: on the server, and recorded on its side.
  Message send(Account& from, const std::string& text) {
    auto sent = from.prepare_text(bob_id, text);
    EXPECT_TRUE(sent.ok()) << sent.error().display();
    server.put(sent->deliveries);
    EXPECT_TRUE(from.record_sent(bob_id, sent->message).ok());
    return sent->message;
  }
  // Its texts "number 0" up to "number {last}", written in order and never sent: the delivery of
  // each, to put on the server as a test chooses.
  std::vector<Delivery> never_sent(Account& from, std::uint32_t last) {
    std::vector<Delivery> out;
    for (std::uint32_t i = 0; i <= last; ++i) {
      auto m = from.prepare_text(bob_id, "number " + std::to_string(i));
      EXPECT_TRUE(m.ok());
      if (m.ok()) out.push_back(m->deliveries.back());
    }
    return out;
  }
  // A contact Bob accepted and answered.
  Account contact(const char* name) {
    Account a = stranger(name);
    send(a, "hello Bob");
    sync(bob, server);
    EXPECT_TRUE(bob.accept(id_of(a)).ok());
    auto answer = bob.prepare_text(id_of(a), "hi");
    EXPECT_TRUE(answer.ok());
    for (const Delivery& d : answer->deliveries) a.receive(d.envelope);
    return a;
  }
  // Envelopes of `from` that Bob's session recognises and cannot open: real headers of its
  // sending chain, random bodies of `size` bytes.
  void put_unopenable(Account& from, std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      auto sent = from.prepare_text(bob_id, "x");
      ASSERT_TRUE(sent.ok());
      auto envelope = wire::Envelope::decode(sent->deliveries.back().envelope);
      ASSERT_TRUE(envelope.ok());
      std::get<ratchet::RatchetMessage>(envelope->message).body = random_bytes(size);
      server.put(sent->deliveries.back().inbox, envelope->encode());
    }
  }
  // The requests full: one real stranger's request and copies of it under other ids, whose
  // sessions are left out so that only the real one opens what it sends.
  void fill_requests() {
    Account first = stranger("First");
    send(first, "hello");
    sync(bob, server);
    const Contact like = bob.contacts.at(id_of(first));
    for (std::size_t i = 1; i < kMaxRequests; ++i) {
      Contact copy = like;
      copy.session.reset();
      bob.contacts.emplace(text::hex(kdf::sha256({as_bytes(std::to_string(i))})), copy);
    }
  }
  // Room for one more request.
  void block_one() {
    for (const auto& [id, c] : bob.contacts)
      if (c.status == ContactStatus::Request) {
        ASSERT_TRUE(bob.block(id).ok());
        return;
      }
  }
};

// Bob with his requests full, and Carol, who read his invite and has not written yet.
struct Full : Bob {
  Full() { fill_requests(); }
  Account carol = stranger("Carol");
  std::string carol_id = id_of(carol);
};

// ---- what stays on the server ---------------------------------------------------------------

TEST(Shares, WhatNothingRecognisesStaysWithinItsShareTheOldestLeavingFirst) {
  const struct {
    const char* what;
    std::size_t count, size, stays;
  } cases[] = {
      {"by count", kMaxStrangers + 6, 1000, kMaxStrangers},
      // Padded to 128 KiB each.
      {"by bytes", 12, 100 * 1024, kMaxStrangersBytes / (128 * 1024)},
      {"larger than any honest envelope", 1, kMaxWaitingItem + 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bob b;
    std::vector<Bytes> put;
    for (std::size_t i = 0; i < c.count; ++i) put.push_back(junk(c.size));
    for (const Bytes& j : put) b.server.put(fixed_inbox(b.bob), j);
    const auto before = encoding::encode_secret(b.bob);
    const Pass pass = sync(b.bob, b.server);
    EXPECT_TRUE(pass.events.empty());
    EXPECT_FALSE(pass.changed);
    // The newest stay, in the server's order.
    const auto& left = b.server.inboxes[fixed_inbox(b.bob)];
    ASSERT_EQ(left.size(), c.stays);
    for (std::size_t i = 0; i < c.stays; ++i) EXPECT_EQ(left[i].second, put[c.count - c.stays + i]);
    EXPECT_EQ(b.bob.recorded.size(), c.stays);
    // A later pass fetches it again, and nothing changes.
    const Bytes record = encoding::encode(b.bob.recorded);
    EXPECT_FALSE(sync(b.bob, b.server).changed);
    EXPECT_EQ(b.server.inboxes[fixed_inbox(b.bob)].size(), c.stays);
    EXPECT_EQ(encoding::encode(b.bob.recorded), record);
    b.bob.synced_day = 0;  // as before the passes, for the comparison
    b.bob.recorded.clear();
    EXPECT_EQ(encoding::encode_secret(b.bob), before);
  }
}

TEST(Shares, EachAcceptedContactsPartIsItsOwnAndNoStrangerOrContactTakesAnother) {
  Bob b;
  Account mallory = b.contact("Mallory"), trudy = b.contact("Trudy"), alice = b.contact("Alice");
  Account eve = b.contact("Eve"), oscar = b.contact("Oscar");
  // Four contacts leave as many of their largest envelopes as they can, one larger still; a
  // stranger floods what nothing recognises; Alice has one text for another copy.
  for (Account* a : {&mallory, &trudy, &eve, &oscar}) b.put_unopenable(*a, 10, 120 * 1024);
  b.put_unopenable(mallory, 1, kMaxWaitingItem + 1);
  b.put_unopenable(alice, 1, 200);
  for (std::size_t i = 0; i < 2 * kMaxStrangers; ++i)
    b.server.put(daily_inbox(b.bob, kNow / kDay), junk());
  EXPECT_TRUE(sync(b.bob, b.server).events.empty());
  std::map<std::string, std::size_t> parts;
  std::size_t unrecognised = 0, contacts_bytes = 0;
  for (const Recorded& k : b.bob.recorded) {
    if (k.reason == Reason::Unrecognised) {
      ++unrecognised;
      continue;
    }
    // Failed, or left untried once the pass's work for its contact ran out.
    EXPECT_TRUE(k.reason == Reason::Failed || k.reason == Reason::Untried);
    ++parts[k.contact];
    contacts_bytes += k.size;
  }
  EXPECT_EQ(unrecognised, kMaxStrangers);
  // Alice's one text stays; the four share what is left of the contacts' ceiling.
  EXPECT_EQ(parts[id_of(alice)], 1u);
  EXPECT_LE(contacts_bytes, kMaxParts);
  for (Account* a : {&mallory, &trudy, &eve, &oscar}) {
    EXPECT_GE(parts[id_of(*a)], 5u);
    EXPECT_LE(parts[id_of(*a)], 8u);
  }

  // One of them alone keeps its part whole beside Alice's text, and no more: its newest.
  Bob c;
  Account m2 = c.contact("Mallory"), a2 = c.contact("Alice");
  c.put_unopenable(m2, 14, 120 * 1024);  // padded to 128 KiB each
  c.put_unopenable(a2, 1, 200);
  sync(c.bob, c.server);
  std::map<std::string, std::size_t> whole;
  for (const Recorded& k : c.bob.recorded) ++whole[k.contact];
  EXPECT_EQ(whole[id_of(m2)], kMaxPartBytes / (128 * 1024));
  EXPECT_EQ(whole[id_of(a2)], 1u);
}

TEST(Shares, ARequestLeavesNothingOnTheServer) {
  Bob b;
  Account carol = b.stranger("Carol");
  b.send(carol, "hello");
  sync(b.bob, b.server);
  ASSERT_EQ(b.bob.contacts.at(id_of(carol)).status, ContactStatus::Request);
  // Her text far ahead: her session recognises it, and it waits here, not on the server.
  for (std::uint32_t i = 0; i <= ratchet::kMaxGap; ++i)
    ASSERT_TRUE(carol.prepare_text(b.bob_id, "lost").ok());
  const Message far = b.send(carol, "far ahead");
  sync(b.bob, b.server);
  EXPECT_EQ(b.server.total(), 0u);
  ASSERT_EQ(b.bob.held.size(), 1u);
  EXPECT_EQ(b.bob.held[0].waiting, Waiting::Keys);
  EXPECT_EQ(b.bob.held[0].contact, id_of(carol));
  (void)far;
}

// ---- the record of what stays ---------------------------------------------------------------

TEST(Record, WhatStaysIsRecordedByItsIdAndTheRecordOutlivesTheProgram) {
  Bob b;
  Account alice = b.contact("Alice");
  b.put_unopenable(alice, 2, 20000);  // padded to 64 KiB, above her short text's 16 KiB
  b.server.put(fixed_inbox(b.bob), junk());
  sync(b.bob, b.server);
  ASSERT_EQ(b.bob.recorded.size(), 3u);
  // Saved and opened again, the record is there.
  const auto key = store::SealKey::key(kKey);
  auto opened = Account::open(b.bob.seal(key).value(), key);
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(encoding::encode(opened->recorded), encoding::encode(b.bob.recorded));
  b.bob = std::move(opened).value();
  // The server gives another item under a recorded id: of another size, it is worked out anew.
  const Message later = [&] {
    auto sent = alice.prepare_text(b.bob_id, "under an old id");
    EXPECT_TRUE(sent.ok());
    auto& items = b.server.inboxes[sent->deliveries.back().inbox];
    EXPECT_FALSE(items.empty());
    items.front().second = sent->deliveries.back().envelope;
    return sent->message;
  }();
  const Pass pass = sync(b.bob, b.server);
  ASSERT_EQ(pass.events.size(), 1u);
  EXPECT_EQ(texts(b.bob.contacts.at(id_of(alice))).back(), "under an old id");
  EXPECT_EQ(b.bob.recorded.size(), 2u);
  (void)later;
}

// The server gives an honest text under the inbox, id and size of an item that the record names
// (its ids started again, or it gives an id twice): the bytes differ, and the text opens.
TEST(Record, AnHonestTextUnderARecordedIdAndSizeOpens) {
  const struct {
    const char* what;
    Reason recorded;
  } cases[] = {{"recorded as what nothing recognises", Reason::Unrecognised},
               {"recorded as what her session failed", Reason::Failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bob b;
    Account alice = b.contact("Alice");
    auto honest = alice.prepare_text(b.bob_id, "under a recorded id");
    ASSERT_TRUE(honest.ok());
    const Delivery& text = honest->deliveries.back();
    if (c.recorded == Reason::Failed)
      b.put_unopenable(alice, 1, 200);
    else
      b.server.put(text.inbox, junk());
    sync(b.bob, b.server);
    ASSERT_EQ(b.bob.recorded.size(), 1u);
    EXPECT_EQ(b.bob.recorded[0].reason, c.recorded);
    auto& items = b.server.inboxes[text.inbox];
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].second.size(), text.envelope.size());  // every short text is 16 KiB
    items[0].second = text.envelope;
    const Pass pass = sync(b.bob, b.server);
    ASSERT_EQ(pass.events.size(), 1u);
    EXPECT_EQ(texts(b.bob.contacts.at(id_of(alice))).back(), "under a recorded id");
    EXPECT_TRUE(b.bob.recorded.empty());
    EXPECT_EQ(b.server.total(), 0u);
  }
}

// An envelope that opened here comes again, once its chain is two ratchet steps behind (an
// acknowledgement lost, or a put that the server stored twice), in this program or after a
// restart: nothing recognises it any more but the memo of what opened, and it is acknowledged.
TEST(Record, ACopyOfWhatOpenedHereThatComesAgainAfterItsChainIsLeftIsAcknowledged) {
  Bob b;
  Account alice = b.contact("Alice");
  const std::string alice_id = id_of(alice);
  auto one = alice.prepare_text(b.bob_id, "one");
  ASSERT_TRUE(one.ok());
  const Delivery copy = one->deliveries.back();
  b.server.put(one->deliveries);
  ASSERT_EQ(sync(b.bob, b.server).events.size(), 1u);
  for (const char* t : {"two", "three"}) {
    auto answer = b.bob.prepare_text(alice_id, "answer");
    ASSERT_TRUE(answer.ok());
    for (const Delivery& d : answer->deliveries) alice.receive(d.envelope);
    b.send(alice, t);
    ASSERT_EQ(sync(b.bob, b.server).events.size(), 1u) << t;
  }
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "in the same program");
    if (restarted) {
      const auto key = store::SealKey::key(kKey);
      auto opened = Account::open(b.bob.seal(key).value(), key);
      ASSERT_TRUE(opened.ok());
      b.bob = std::move(opened).value();
    }
    b.server.put(copy.inbox, copy.envelope);
    b.server.put(copy.inbox, copy.envelope);
    const Pass pass = sync(b.bob, b.server);
    EXPECT_TRUE(pass.events.empty());
    EXPECT_FALSE(pass.changed);
    EXPECT_EQ(b.server.total(), 0u);
    EXPECT_TRUE(b.bob.recorded.empty());
    EXPECT_EQ(texts(b.bob.contacts.at(alice_id)),
              (std::vector<std::string>{"hello Bob", "one", "two", "three"}));
  }
}

// A pass spends on a contact's failures at most kFailedWorkForContact; what that leaves untried
// stays, and each later pass works out more of it, though the record says what the rest gave.
TEST(Record, WhatAPassLeftUntriedTheNextOnesWorkOut) {
  Bob b;
  Account alice = b.contact("Alice");
  const std::size_t failures = kFailedWorkForContact / ratchet::kAttemptWork + 2;
  b.put_unopenable(alice, failures, 200);
  b.send(alice, "behind the failures");
  const auto untried = [&] {
    return std::count_if(b.bob.recorded.begin(), b.bob.recorded.end(),
                         [](const Recorded& k) { return k.reason == Reason::Untried; });
  };
  EXPECT_TRUE(sync(b.bob, b.server).events.empty());
  EXPECT_EQ(b.bob.recorded.size(), failures + 1);
  for (std::size_t passes = 0; passes < failures && untried() > 0; ++passes) {
    const auto left = untried();
    const Pass next = sync(b.bob, b.server);
    ASSERT_LT(untried(), left);
    if (!next.events.empty()) break;
  }
  EXPECT_EQ(texts(b.bob.contacts.at(id_of(alice))).back(), "behind the failures");
  EXPECT_EQ(b.bob.recorded.size(), failures);
}

// ---- two copies of one account ---------------------------------------------------------------

// Bob's account and a copy restored from its backup, with Alice, whom both know. Alice's texts
// come to whichever copy she answered last; the other leaves them on the server.
TEST(Copies, WhatOneCopyCannotOpenWaitsOnTheServerForTheOtherInEitherOrder) {
  for (const bool copy_first : {true, false}) {
    SCOPED_TRACE(copy_first ? "the copy synchronises first" : "the first synchronises first");
    Bob b;
    Account alice = b.contact("Alice");
    Account copy = b.bob;
    copy.after_restore();
    const std::string alice_id = id_of(alice);
    std::set<std::string> shown;
    const auto take = [&](Account& who) {
      sync(who, b.server);
      for (const Message& m : who.contacts.at(alice_id).messages)
        if (!m.from_me) shown.insert(m.text);
    };
    std::vector<std::string> sent;
    const auto write = [&](const std::string& t) {
      b.send(alice, t);
      sent.push_back(t);
    };
    const auto answer = [&](Account& who, const char* t) {
      auto out = who.prepare_text(alice_id, t);
      ASSERT_TRUE(out.ok());
      for (const Delivery& d : out->deliveries) alice.receive(d.envelope);
    };
    // The copies diverge: each takes one text and answers it with keys of its own.
    write("one");
    take(b.bob);
    answer(b.bob, "from the first");
    write("two");
    take(copy);
    answer(copy, "from the copy");
    // Then they synchronise in turn, never together, while Alice writes on.
    for (int round = 0; round < 3; ++round) {
      write("round " + std::to_string(round));
      write("round " + std::to_string(round) + " again");
      take(copy_first ? copy : b.bob);
      take(copy_first ? b.bob : copy);
    }
    for (const std::string& t : sent) EXPECT_TRUE(shown.count(t)) << t << " reached neither copy";
    // What nobody opened is still on the server for whoever can.
    for (const Recorded& k : copy.recorded) EXPECT_NE(k.reason, Reason::Untried);
  }
}

// Bob's account and a copy restored from its backup, which Alice follows: the copy took her text
// and answered it with keys of its own, one ratchet step past what the first copy knows, so that
// the first does not recognise what she writes now.
struct Away : Bob {
  Account alice = contact("Alice");
  std::string alice_id = id_of(alice);
  Account copy = [&] {
    Account c = bob;
    c.after_restore();
    return c;
  }();

  Away() {
    send(alice, "for whichever copy");
    sync(copy, server);
    auto out = copy.prepare_text(alice_id, "from the copy");
    EXPECT_TRUE(out.ok());
    for (const Delivery& d : out->deliveries) alice.receive(d.envelope);
  }
  // Alice's texts of these sizes, each of its own letter, for the copy.
  std::vector<std::string> write(const std::vector<std::size_t>& sizes) {
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      sent.emplace_back(sizes[i], static_cast<char>('a' + i % 26));
      send(alice, sent.back());
    }
    return sent;
  }
  std::vector<std::string> shown(const Account& who) const {
    std::vector<std::string> out;
    for (const Message& m : who.contacts.at(alice_id).messages)
      if (!m.from_me) out.push_back(m.text);
    return out;
  }
};

// What the first copy does not recognise in the daily inboxes keeps a share of its own, as much
// as an honest contact writes to a copy that is away; strangers' junk in the fixed inbox takes
// none of it.
TEST(Copies, TheAwayCopysTextsKeepTheirShareWhateverStrangersLeave) {
  const std::size_t longest = kMaxTextBytes;
  const struct {
    const char* what;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"ten short texts", std::vector<std::size_t>(10, 20)},
      {"forty short texts", std::vector<std::size_t>(40, 20)},
      {"one short text, then eight of the longest",
       [&] {
         std::vector<std::size_t> s(9, longest);
         s[0] = 20;
         return s;
       }()},
      {"eight of the longest, then 32 short ones",
       [&] {
         std::vector<std::size_t> s(8, longest);
         s.resize(40, 20);
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Away b;
    const std::vector<std::string> sent = b.write(c.sizes);
    for (std::size_t i = 0; i < kMaxStrangers; ++i) b.server.put(fixed_inbox(b.bob), junk(15000));
    // The first copy recognises none of it: all of it stays, beside the strangers' share.
    EXPECT_TRUE(sync(b.bob, b.server).events.empty());
    EXPECT_EQ(b.server.count(daily_inbox(b.bob, kNow / kDay)), sent.size());
    EXPECT_EQ(b.server.count(fixed_inbox(b.bob)), kMaxStrangers);
    // The copy she follows shows every text.
    EXPECT_EQ(sync(b.copy, b.server).events.size(), sent.size());
    std::vector<std::string> shown = b.shown(b.copy);
    shown.erase(shown.begin(), shown.begin() + 2);  // her hello, and the text the copy answered
    EXPECT_EQ(shown, sent);
  }
}

// Late one evening she writes to the copy; the first copy synchronises before and after
// midnight, when that day's inbox is yesterday's: what it leaves there reaches the copy the next
// morning.
TEST(Copies, WhatStaysForTheOtherCopyInYesterdaysInboxReachesIt) {
  Away b;
  b.at(kNow + 15 * 3600 + 1800);  // 23:30
  const std::vector<std::string> sent = b.write({20, kMaxTextBytes, 20});
  sync(b.bob, b.server);
  b.at(kNow + 16 * 3600 + 1200);  // 00:20: yesterday's inbox is fetched again
  EXPECT_TRUE(sync(b.bob, b.server).events.empty());
  b.at(kNow + 16 * 3600 + 2400);
  EXPECT_TRUE(sync(b.bob, b.server).events.empty());
  EXPECT_EQ(b.server.count(daily_inbox(b.bob, kNow / kDay)), sent.size());
  b.at(kNow + 24 * 3600);  // 08:00: the copy's first pass of the day
  EXPECT_EQ(sync(b.copy, b.server).events.size(), sent.size());
  EXPECT_EQ(b.server.total(), 0u);
}

// What no session recognises in an inbox no longer asked for keeps within the daily share: 600
// small items in yesterday's inbox, fetched in the day's first hour, leave the newest of them.
TEST(Shares, WhatStaysInYesterdaysInboxKeepsWithinTheDailyShare) {
  Bob b;
  sync(b.bob, b.server);
  for (int i = 0; i < 600; ++i) b.server.put(daily_inbox(b.bob, kNow / kDay), junk(100));
  b.at(kNow + 16 * 3600 + 600);  // 00:10
  EXPECT_FALSE(sync(b.bob, b.server).changed);
  EXPECT_EQ(b.server.count(daily_inbox(b.bob, kNow / kDay)), kMaxDaily);
  b.at(kNow + 16 * 3600 + 1200);
  sync(b.bob, b.server);
  EXPECT_EQ(b.server.count(daily_inbox(b.bob, kNow / kDay)), kMaxDaily);
}

// ---- what this copy will open later ----------------------------------------------------------

TEST(Held, AMessageTooFarAheadOpensHereAfterItsDaysInboxIsNoLongerAskedFor) {
  Bob b;
  Account alice = b.contact("Alice");
  // Late on the first day: her texts 0 to 1001 on a new chain, of which only the last arrives.
  b.at(kNow + 15 * 3600);
  b.send(alice, "on a new chain");
  sync(b.bob, b.server);
  const std::vector<Delivery> lost = b.never_sent(alice, ratchet::kMaxGap + 1);
  b.server.put({lost.back()});
  // The next day, in its first hour, Bob still asks for that day's inbox: the text is too far
  // ahead, stays there for whoever else can open it, and a copy waits here.
  b.at(kNow + 16 * 3600 + 1800);
  EXPECT_TRUE(sync(b.bob, b.server).events.empty());
  EXPECT_EQ(b.server.count(lost.back().inbox), 1u);
  ASSERT_EQ(b.bob.held.size(), 1u);
  // Later that day that inbox is no longer asked for; a text in between arrives: both open.
  b.at(kNow + 20 * 3600);
  sync(b.bob, b.server);
  b.server.put(daily_inbox(b.bob, (kNow + 20 * 3600) / kDay), lost[500].envelope);
  const Pass pass = sync(b.bob, b.server);
  ASSERT_EQ(pass.events.size(), 2u);
  EXPECT_EQ(texts(b.bob.contacts.at(id_of(alice))).back(), "number 1001");
  EXPECT_TRUE(b.bob.held.empty());
}

// Her text too far ahead, then more of hers than her part keeps: the oldest two, which this copy
// may open once the texts before them arrive, are held here rather than dropped.
TEST(Held, WhatAContactsPartHasNoRoomForAndThisCopyMayOpenIsHeld) {
  Bob b;
  Account alice = b.contact("Alice");
  const std::vector<Delivery> lost = b.never_sent(alice, ratchet::kMaxGap + 1);
  b.server.put({lost.back()});
  b.put_unopenable(alice, kMaxPart + 1, 200);
  const Pass held = sync(b.bob, b.server);
  EXPECT_TRUE(held.events.empty());
  // What is held is the file's to keep before the server lets it go.
  EXPECT_TRUE(held.changed);
  EXPECT_EQ(b.server.total(), kMaxPart);
  ASSERT_EQ(b.bob.held.size(), 2u);
  EXPECT_EQ(b.bob.held[0].item, lost.back().envelope);
  // The texts before it arrive: it opens, and the held one behind it fails and is dropped.
  b.server.put({lost[500]});
  const Pass pass = sync(b.bob, b.server);
  ASSERT_EQ(pass.events.size(), 2u);
  EXPECT_EQ(texts(b.bob.contacts.at(id_of(alice))).back(),
            "number " + std::to_string(ratchet::kMaxGap + 1));
  EXPECT_TRUE(b.bob.held.empty());
}

// Late on one day six of her texts far ahead of her session: the next day they are in
// yesterday's inbox, which this copy no longer asks for, and all six are held here (and stay there
// for another copy); the text before them comes, and all open.
TEST(Held, SixTextsTooFarAheadInYesterdaysInboxOpenOnceTheTextBeforeThemComes) {
  Bob b;
  Account alice = b.contact("Alice");
  b.at(kNow + 15 * 3600);
  b.send(alice, "on a new chain");
  sync(b.bob, b.server);
  const std::vector<Delivery> lost = b.never_sent(alice, ratchet::kMaxGap + 6);
  const std::vector<Delivery> ahead(lost.end() - 6, lost.end());
  b.server.put(ahead);
  b.at(kNow + 18 * 3600);  // 02:00 the next day, the first pass of that day
  const Pass first = sync(b.bob, b.server);
  EXPECT_TRUE(first.events.empty());
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(b.bob.held.size(), 6u);
  EXPECT_EQ(b.server.count(ahead[0].inbox), 6u);
  b.at(kNow + 20 * 3600);
  sync(b.bob, b.server);  // that day's inbox is no longer asked for
  b.server.put(daily_inbox(b.bob, (kNow + 20 * 3600) / kDay), lost[500].envelope);
  const Pass pass = sync(b.bob, b.server);
  ASSERT_EQ(pass.events.size(), 7u);
  const std::vector<std::string> shown = texts(b.bob.contacts.at(id_of(alice)));
  EXPECT_EQ(std::vector<std::string>(shown.end() - 6, shown.end()),
            (std::vector<std::string>{"number 1001", "number 1002", "number 1003", "number 1004",
                                      "number 1005", "number 1006"}));
  EXPECT_TRUE(b.bob.held.empty());
}

// Her texts 900, 1800 and 2700 of one chain, in that order backwards: the first that opens moves
// her session so that the second may, and that one moves it again for the third, in one pass.
TEST(Held, ATextTwoChainStepsAheadOpensInThePassThatMovesItsContactTwice) {
  Bob b;
  Account alice = b.contact("Alice");
  b.send(alice, "a new chain");
  sync(b.bob, b.server);
  const std::vector<Delivery> chain = b.never_sent(alice, 2700);
  b.server.put({chain[2700], chain[1800], chain[900]});
  const Pass pass = sync(b.bob, b.server);
  ASSERT_EQ(pass.events.size(), 3u);
  EXPECT_EQ(texts(b.bob.contacts.at(id_of(alice))).back(), "number 2700");
  EXPECT_EQ(b.server.total(), 0u);
}

// ---- waiting newcomers -----------------------------------------------------------------------

TEST(Newcomers, ANewcomerBehindSeventyLaterStrangersEntersWithItsThreeTexts) {
  Full b;
  Account& carol = b.carol;
  const std::string& carol_id = b.carol_id;
  for (const char* t : {"one", "two", "three"}) b.send(carol, t);
  EXPECT_TRUE(sync(b.bob, b.server).changed);
  // Seventy strangers come after her, each with a text; the queue takes them while it has room.
  // The first messages of the rest stay on the server as they came, unopened, beside their texts.
  std::vector<std::string> later;
  for (int i = 0; i < 70; ++i) {
    Account s = b.stranger("Later");
    b.send(s, "let me in");
    later.push_back(id_of(s));
  }
  sync(b.bob, b.server);
  const std::size_t turned_away = 70 - (kMaxNewcomers - 1);
  EXPECT_EQ(b.server.total(), 2 * turned_away);
  ASSERT_EQ(b.bob.newcomers.size(), kMaxNewcomers);
  EXPECT_EQ(b.bob.newcomers.front().contact, carol_id);
  EXPECT_EQ(b.bob.newcomers.front().contents.size(), 4u);
  // A request answered: she enters first, with her three texts, and the first stranger left
  // on the server takes her place in the queue, with his text.
  b.block_one();
  const Pass entered = sync(b.bob, b.server);
  ASSERT_EQ(entered.events.size(), 4u);
  EXPECT_TRUE(is_request(entered.events[0], carol_id));
  EXPECT_EQ(texts(b.bob.contacts.at(carol_id)), (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_EQ(b.bob.newcomers.size(), kMaxNewcomers);
  EXPECT_EQ(b.bob.newcomers.back().contact, later[kMaxNewcomers - 1]);
  EXPECT_EQ(b.bob.newcomers.back().contents.size(), 2u);
  EXPECT_EQ(b.server.total(), 2 * (turned_away - 1));
}

TEST(Newcomers, AFirstMessageOpensAndIsSpentWhenItArrivesSoItEntersThroughTwoRotations) {
  Full b;
  Account& carol = b.carol;
  const std::string& carol_id = b.carol_id;
  b.send(carol, "hello");
  auto envelope = wire::Envelope::decode(b.server.inboxes[fixed_inbox(b.bob)].front().second);
  ASSERT_TRUE(envelope.ok());
  const auto& initial = std::get<handshake::InitialMessage>(envelope->message);
  const Bytes first = b.server.inboxes[fixed_inbox(b.bob)].front().second;
  const Pass waiting = sync(b.bob, b.server);
  EXPECT_TRUE(waiting.events.empty());
  EXPECT_TRUE(waiting.changed);
  EXPECT_TRUE(b.bob.seen.count(replay_id(initial)));
  ASSERT_TRUE(initial.one_time_id);
  EXPECT_TRUE(std::none_of(b.bob.prekeys.one_time_secrets.begin(),
                           b.bob.prekeys.one_time_secrets.end(),
                           [&](const auto& k) { return k.id == *initial.one_time_id; }));
  // A copy of it is a replay.
  auto again = b.bob.receive(first);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->event);
  // The signed prekey it names rotates away twice; her next text still opens under her session.
  for (const std::uint64_t days : {15u, 30u}) {
    b.at(kNow + days * kDay);
    ASSERT_TRUE(b.bob.invite_publish(kNow + days * kDay));
  }
  EXPECT_NE(b.bob.prekeys.signed_id, initial.signed_id);
  ASSERT_TRUE(!b.bob.prekeys.previous || b.bob.prekeys.previous->id != initial.signed_id);
  b.send(carol, "still here");
  sync(b.bob, b.server);
  b.block_one();
  const Pass entered = sync(b.bob, b.server);
  ASSERT_EQ(entered.events.size(), 3u);
  EXPECT_TRUE(is_request(entered.events[0], carol_id));
  EXPECT_EQ(texts(b.bob.contacts.at(carol_id)), (std::vector<std::string>{"hello", "still here"}));
}

// Her text before her first message, in one pass or in the one before: it waits with her.
TEST(Newcomers, ATextThatCameBeforeItsFirstMessageWaitsWithItsNewcomer) {
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "in the pass before" : "in the same pass");
    Full b;
    auto sent = b.carol.prepare_text(b.bob_id, "early");
    ASSERT_TRUE(sent.ok());
    ASSERT_EQ(sent->deliveries.size(), 2u);
    b.server.put({sent->deliveries[1]});
    if (apart) {
      EXPECT_TRUE(sync(b.bob, b.server).events.empty());
    }
    b.server.put({sent->deliveries[0]});
    sync(b.bob, b.server);
    EXPECT_EQ(b.server.total(), 0u);
    ASSERT_EQ(b.bob.newcomers.size(), 1u);
    EXPECT_EQ(b.bob.newcomers[0].contents.size(), 2u);
    b.block_one();
    sync(b.bob, b.server);
    EXPECT_EQ(texts(b.bob.contacts.at(b.carol_id)), std::vector<std::string>{"early"});
  }
}

std::size_t queue_bytes(const Account& a) {
  std::size_t n = 0;
  for (const Newcomer& w : a.newcomers)
    for (const Bytes& c : w.contents) n += c.size();
  return n;
}

// The body length whose text content takes exactly `size` bytes, as a content record of now.
std::size_t text_of_content_size(std::size_t size) {
  std::size_t length = size > 40 ? size - 40 : 0;
  while (encoding::encode_secret(content::Content::text(std::string(length, 'z'))).size() < size)
    ++length;
  EXPECT_EQ(encoding::encode_secret(content::Content::text(std::string(length, 'z'))).size(), size);
  return length;
}

// Two strangers write long texts while the requests are full; Nina comes between them and Omar
// after them, each with three texts. Each newcomer keeps a share of the queue's bytes: the
// strangers' oldest give way, and Nina and Omar enter with all they wrote. So too when the
// strangers' texts fill the queue to its last byte before Omar comes.
TEST(Newcomers, EachKeepsItsShareSoThoseAmongFloodingStrangersEnterWithAllTheirTexts) {
  for (const bool to_the_byte : {false, true}) {
    SCOPED_TRACE(to_the_byte ? "the strangers fill the queue to the byte"
                             : "twenty of the longest");
    Full b;
    Account first = b.stranger("First"), nina = b.stranger("Nina"), second = b.stranger("Second"),
            omar = b.stranger("Omar");
    const std::vector<std::string> short_ones{"one", "two", "three"};
    const std::string longest(kMaxTextBytes, 'l');
    for (int i = 0; i < (to_the_byte ? 14 : 20); ++i) b.send(first, longest);
    for (const std::string& t : short_ones) b.send(nina, t);
    sync(b.bob, b.server);
    if (to_the_byte) {
      b.send(second, "hello");
      sync(b.bob, b.server);
      const std::size_t each = encoding::encode_secret(content::Content::text(longest)).size();
      const auto room = [&] { return kMaxNewcomerBytes - queue_bytes(b.bob); };
      while (room() > 2 * each) {
        b.send(second, longest);
        sync(b.bob, b.server);
      }
      // The rest in two texts, the last of them to the byte.
      for (const std::size_t part : {room() / 2, room() - room() / 2}) {
        b.send(second, std::string(text_of_content_size(part), 's'));
        sync(b.bob, b.server);
      }
      ASSERT_EQ(queue_bytes(b.bob), kMaxNewcomerBytes);
    } else {
      for (int i = 0; i < 20; ++i) b.send(second, longest);
    }
    for (const std::string& t : short_ones) b.send(omar, t);
    sync(b.bob, b.server);
    ASSERT_EQ(b.bob.newcomers.size(), 4u);
    EXPECT_LE(queue_bytes(b.bob), kMaxNewcomerBytes);
    for (int i = 0; i < 4; ++i) b.block_one();
    sync(b.bob, b.server);
    EXPECT_TRUE(b.bob.newcomers.empty());
    EXPECT_EQ(texts(b.bob.contacts.at(id_of(nina))), short_ones);
    EXPECT_EQ(texts(b.bob.contacts.at(id_of(omar))), short_ones);
    EXPECT_LT(texts(b.bob.contacts.at(id_of(second))).size(), to_the_byte ? 100u : 20u);
    EXPECT_FALSE(texts(b.bob.contacts.at(id_of(first))).empty());
  }
}

// Every newcomer of a full queue beyond its share, the queue at its bytes: a text that comes is
// kept and the queue stays within its bytes, the others giving up what is beyond their shares.
// And a first message whose content alone is beyond the share (a profile no honest sender has)
// waits without it.
TEST(Newcomers, NoNewcomerKeepsMoreThanItsShareOfAFullQueue) {
  Full b;
  b.send(b.carol, "first");
  sync(b.bob, b.server);
  ASSERT_EQ(b.bob.newcomers.size(), 1u);
  // Each share is 1 MiB over 64 newcomers: 16 KiB.
  const secret::Bytes beyond = encoding::encode_secret(
      content::Content::text(std::string(text_of_content_size(17 * 1024), 'b')));
  Newcomer like = b.bob.newcomers[0];
  like.contents.emplace_back(beyond.begin(), beyond.end());
  for (std::size_t i = 2; i < kMaxNewcomers; ++i) {
    like.contact = text::hex(kdf::sha256({as_bytes("newcomer " + std::to_string(i))}));
    b.bob.newcomers.push_back(like);
  }
  ASSERT_GT(queue_bytes(b.bob), kMaxNewcomerBytes - kMaxNewcomerShare);
  b.send(b.carol, "second");
  sync(b.bob, b.server);
  EXPECT_LE(queue_bytes(b.bob), kMaxNewcomerBytes);
  EXPECT_EQ(b.bob.newcomers[0].contents.size(), 3u);

  Account nameless = b.stranger("");
  nameless.name.assign(16 * 1024, 'n');
  b.send(nameless, "my name is too long");
  b.bob.newcomers.pop_back();
  sync(b.bob, b.server);
  ASSERT_EQ(b.bob.newcomers.back().contact, id_of(nameless));
  EXPECT_TRUE(b.bob.newcomers.back().contents[0].empty());
  EXPECT_EQ(b.bob.newcomers.back().contents.size(), 2u);
}

// A newcomer keeps its first message and its newest texts, as many as a request keeps.
TEST(Newcomers, ANewcomerKeepsItsNewestTwentyTexts) {
  Full b;
  std::vector<std::string> sent;
  for (int i = 0; i < 25; ++i) {
    sent.push_back("text " + std::to_string(i));
    b.send(b.carol, sent.back());
  }
  sync(b.bob, b.server);
  ASSERT_EQ(b.bob.newcomers.size(), 1u);
  EXPECT_EQ(b.bob.newcomers[0].contents.size(), 1 + kMaxRequestHistory);
  b.block_one();
  sync(b.bob, b.server);
  EXPECT_EQ(texts(b.bob.contacts.at(b.carol_id)),
            std::vector<std::string>(sent.end() - kMaxRequestHistory, sent.end()));
}

// With the queue full, a new sender's first message is left on the server as it came: nothing is
// spent or remembered, the pass changes nothing, and so saves nothing.
TEST(Newcomers, WhileTheQueueIsFullAFirstMessageChangesNothing) {
  Full b;
  b.send(b.carol, "waiting");
  sync(b.bob, b.server);
  ASSERT_EQ(b.bob.newcomers.size(), 1u);
  const Newcomer like = b.bob.newcomers[0];
  for (std::size_t i = 1; i < kMaxNewcomers; ++i) {
    Newcomer copy = like;
    copy.contact = text::hex(kdf::sha256({as_bytes("newcomer " + std::to_string(i))}));
    b.bob.newcomers.push_back(copy);
  }
  std::vector<Account> turned;
  for (int i = 0; i < 20; ++i) {
    turned.push_back(b.stranger("Turned away"));
    b.send(turned.back(), "no room");
  }
  b.bob.recorded.clear();
  const auto before = encoding::encode_secret(b.bob);
  const Pass pass = sync(b.bob, b.server);
  EXPECT_FALSE(pass.changed);
  EXPECT_TRUE(pass.events.empty());
  b.bob.recorded.clear();
  EXPECT_EQ(encoding::encode_secret(b.bob), before);
  EXPECT_EQ(b.server.count(fixed_inbox(b.bob)), 40u);
  // Passes after it take the record's word for them and change nothing either.
  EXPECT_FALSE(sync(b.bob, b.server).changed);
  // Room comes: the first of them enters the queue, with its text.
  b.bob.newcomers.pop_back();
  EXPECT_TRUE(sync(b.bob, b.server).changed);
  ASSERT_EQ(b.bob.newcomers.size(), kMaxNewcomers);
  EXPECT_EQ(b.bob.newcomers.back().contact, id_of(turned[0]));
  EXPECT_EQ(b.bob.newcomers.back().contents.size(), 2u);
}

// A request answered while a stranger's first message comes in the same pass: the newcomer who
// waited enters, and the stranger waits behind those still waiting.
TEST(Newcomers, ARoomThatComesGoesToTheNewcomerWhoWaitedBeforeAStrangerOfThatPass) {
  Full b;
  b.send(b.carol, "first in line");
  sync(b.bob, b.server);
  ASSERT_EQ(b.bob.newcomers.size(), 1u);
  b.block_one();
  Account dave = b.stranger("Dave");
  b.send(dave, "just now");
  const Pass pass = sync(b.bob, b.server);
  ASSERT_EQ(pass.events.size(), 2u);
  EXPECT_TRUE(is_request(pass.events[0], b.carol_id));
  EXPECT_EQ(texts(b.bob.contacts.at(b.carol_id)), std::vector<std::string>{"first in line"});
  ASSERT_EQ(b.bob.newcomers.size(), 1u);
  EXPECT_EQ(b.bob.newcomers[0].contact, id_of(dave));
  EXPECT_FALSE(b.bob.contacts.count(id_of(dave)));
}

TEST(Newcomers, ANewcomerThatAddedTheUserTwiceKeepsTheTextsOfBothSessions) {
  Full b;
  Account& carol = b.carol;
  const std::string& carol_id = b.carol_id;
  b.send(carol, "one");
  b.send(carol, "two");
  // She adds Bob again from another bundle while he has not answered: a new first message.
  ASSERT_TRUE(
      carol.add_contact(b.bob.invite_code(), b.publish.one_time[b.bundles++], std::nullopt).ok());
  b.send(carol, "three");
  b.send(carol, "four");
  sync(b.bob, b.server);
  EXPECT_EQ(b.bob.newcomers.size(), 2u);
  b.block_one();
  sync(b.bob, b.server);
  EXPECT_EQ(texts(b.bob.contacts.at(carol_id)),
            (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_TRUE(b.bob.newcomers.empty());
  // She writes on under her second session.
  b.send(carol, "five");
  ASSERT_EQ(sync(b.bob, b.server).events.size(), 1u);
}

// ---- what a pass saves ------------------------------------------------------------------------

TEST(Passes, APassSaysWhetherItChangedTheAccount) {
  Bob b;
  Account alice = b.contact("Alice");
  sync(b.bob, b.server);
  auto one = alice.prepare_text(b.bob_id, "one");
  ASSERT_TRUE(one.ok());
  const Delivery text = one->deliveries.back();
  Bytes undecodable = text.envelope;
  undecodable.back() = 1;
  Account carol = b.stranger("Carol");
  auto carol_hello = carol.prepare_text(b.bob_id, "hello");
  auto carol_more = carol.prepare_text(b.bob_id, "more");
  ASSERT_TRUE(carol_hello.ok() && carol_more.ok());
  const struct {
    const char* what;
    std::vector<Delivery> items;
    bool full;
    bool changed;
  } cases[] = {
      {"nothing", {}, false, false},
      {"a text", {text}, false, true},
      {"its copy", {text}, false, false},
      {"an envelope that does not decode", {{undecodable, text.inbox}}, false, false},
      {"junk, which stays on the server", {{junk(), text.inbox}}, false, false},
      {"a newcomer's first message alone, while the requests are full",
       {carol_hello->deliveries.front()},
       true,
       true},
      {"that newcomer's text", {carol_hello->deliveries.back()}, true, true},
      {"its next text", {carol_more->deliveries.back()}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.full && b.bob.contacts.size() < kMaxRequests) b.fill_requests();
    b.server.put(c.items);
    const auto before = encoding::encode_secret(b.bob.contacts);
    const auto held = encoding::encode(b.bob.newcomers);
    const Pass pass = sync(b.bob, b.server);
    EXPECT_EQ(pass.changed, c.changed);
    if (!c.changed) {
      EXPECT_EQ(encoding::encode_secret(b.bob.contacts), before);
      EXPECT_EQ(encoding::encode(b.bob.newcomers), held);
    }
  }
}

// ---- files of 0.3.0 ---------------------------------------------------------------------------

TEST(Layouts, TheHoldingAreaOf030OpensAndItsNewcomerEntersWithItsText) {
  Full b;
  // As 0.3.0 held them: a newcomer's first message and text, unopened, waiting for room; and a
  // ratchet message that nothing recognised.
  auto sent = b.carol.prepare_text(b.bob_id, "waited");
  ASSERT_TRUE(sent.ok());
  const std::string& carol_id = b.carol_id;
  for (const Delivery& d : sent->deliveries)
    b.bob.held.push_back(HeldItem{d.envelope, kNow, 0, Waiting::Room, carol_id});
  b.bob.held.push_back(HeldItem{junk(), kNow, 3, Waiting::Session, {}});
  b.bob.opened.clear();  // what 0.3.0 did not keep
  const auto full = encoding::encode_secret(b.bob);
  secret::Bytes v5(full.begin(), full.end() - 3);  // without the three empty lists
  const auto key = store::SealKey::key(kKey);
  auto opened = Account::open(store::seal_bytes(key, v5).value(), key);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  b.bob = std::move(opened).value();
  ASSERT_EQ(b.bob.held.size(), 3u);
  // The first pass opens the first message into the queue, and its text with it.
  EXPECT_TRUE(sync(b.bob, b.server).events.empty());
  ASSERT_EQ(b.bob.newcomers.size(), 1u);
  EXPECT_EQ(b.bob.newcomers[0].contents.size(), 2u);
  ASSERT_EQ(b.bob.held.size(), 1u);
  EXPECT_EQ(b.bob.held[0].waiting, Waiting::Session);
  b.block_one();
  const Pass entered = sync(b.bob, b.server);
  ASSERT_EQ(entered.events.size(), 2u);
  EXPECT_EQ(texts(b.bob.contacts.at(carol_id)), std::vector<std::string>{"waited"});
}

// ---- the holding area ------------------------------------------------------------------------

TEST(Held, EachWaitHasItsOwnRoomAndNoNewItemPushesOutAYoungOne) {
  const std::uint64_t t0 = kNow;
  auto item = [](std::size_t size, int tag) { return Bytes(size, static_cast<std::uint8_t>(tag)); };
  auto count = [](const std::vector<HeldItem>& held, Waiting w, const char* contact) {
    return std::count_if(held.begin(), held.end(),
                         [&](const HeldItem& h) { return h.waiting == w && h.contact == contact; });
  };
  std::vector<HeldItem> a;
  // By count: a full share takes a new item only once its oldest has had its day.
  for (int i = 0; i < static_cast<int>(kMaxHeld); ++i)
    hold(a, item(1000, i), t0, Waiting::Session, {}, true);
  EXPECT_EQ(hold(a, item(1000, 100), t0 + kHeldYoung - 1, Waiting::Session, {}, true),
            Hold::Refused);
  ASSERT_EQ(a.size(), kMaxHeld);
  EXPECT_EQ(a.front().item, item(1000, 0));
  EXPECT_EQ(hold(a, item(1000, 100), t0 + kHeldYoung, Waiting::Session, {}, true), Hold::Added);
  ASSERT_EQ(a.size(), kMaxHeld);
  EXPECT_EQ(a.front().item, item(1000, 1));
  EXPECT_EQ(a.back().item, item(1000, 100));
  // A full share crowds out no other wait; a contact's items only its own.
  for (int i = 0; i <= static_cast<int>(kMaxHeldForContact); ++i)
    hold(a, item(1000, 110 + i), t0, Waiting::Keys, "carol", false);
  hold(a, item(1000, 200), t0, Waiting::Keys, "dave", true);
  EXPECT_EQ(count(a, Waiting::Session, ""), static_cast<long>(kMaxHeld));
  EXPECT_EQ(count(a, Waiting::Keys, "carol"), static_cast<long>(kMaxHeldForContact));
  EXPECT_EQ(count(a, Waiting::Keys, "dave"), 1);
  EXPECT_EQ(a.back().tries, 1u);
  EXPECT_EQ(a[a.size() - 2].tries, 0u);

  // By bytes: 128 KiB items fill a share's bytes exactly.
  std::vector<HeldItem> b;
  for (int i = 0; i < 8; ++i) hold(b, item(kMaxWaitingItem, i), t0, Waiting::Session, {}, true);
  EXPECT_EQ(b.size(), kMaxHeldBytes / kMaxWaitingItem);
  hold(b, item(1, 9), t0, Waiting::Session, {}, true);
  EXPECT_EQ(b.size(), 8u);
  hold(b, item(1, 9), t0 + kHeldYoung, Waiting::Session, {}, true);
  ASSERT_EQ(b.size(), 8u);
  EXPECT_EQ(b.front().item, item(kMaxWaitingItem, 1));
  // Never held: an item larger than any honest envelope; a second copy is held already.
  EXPECT_EQ(hold(b, item(kMaxWaitingItem + 1, 10), t0 + 2 * kHeldYoung, Waiting::Session, {}, true),
            Hold::Refused);
  EXPECT_EQ(hold(b, item(1, 9), t0 + 2 * kHeldYoung, Waiting::Session, {}, true), Hold::Already);
}

TEST(Held, AnItemThatNeverOpensIsDroppedAfterItsTriesOrItsAge) {
  Bob b;
  Account alice = b.contact("Alice");
  sync(b.bob, b.server);
  // What 0.3.0 held because nothing recognised it: tried again whenever a session moves.
  const auto held_junk = [&](std::uint64_t since) {
    b.bob.held.push_back(HeldItem{junk(), since, 1, Waiting::Session, {}});
  };
  const auto moving_pass = [&](std::uint64_t now) {
    b.at(now);
    b.send(alice, "again");
    ASSERT_EQ(sync(b.bob, b.server).events.size(), 1u);
  };
  held_junk(kNow);
  sync(b.bob, b.server);  // nothing moved: not tried
  EXPECT_EQ(b.bob.held[0].tries, 1u);
  for (std::uint32_t i = 2; i < kMaxHeldTries; ++i) moving_pass(kNow);
  ASSERT_EQ(b.bob.held.size(), 1u);
  EXPECT_EQ(b.bob.held[0].tries, kMaxHeldTries - 1);
  moving_pass(kNow);
  EXPECT_TRUE(b.bob.held.empty());

  held_junk(kNow);
  moving_pass(kNow + kMaxHeldAge);
  ASSERT_EQ(b.bob.held.size(), 1u);
  moving_pass(kNow + kMaxHeldAge + 1);
  EXPECT_TRUE(b.bob.held.empty());
  // A clock that went back does not age an item.
  held_junk(kNow + kMaxHeldAge + 1);
  moving_pass(kNow);
  EXPECT_EQ(b.bob.held.size(), 1u);
}

// A request that can write to us sends envelopes whose header opens under its session a
// thousand messages ahead and whose body fails: each costs a thousand key derivations.
TEST(Held, WhatAFailingRequestCostsAPassIsBoundedAndWhatItLeftUntriedCostsNoTry) {
  Bob b;
  Account alice = b.stranger("Alice"), carol = b.stranger("Carol");
  b.send(alice, "hello");  // she stays a request of Bob's, and so does Carol
  b.send(carol, "hello Bob");
  sync(b.bob, b.server);
  ratchet::Session ahead = *alice.contacts.at(b.bob_id).session;
  for (std::uint32_t i = 0; i < ratchet::kMaxGap; ++i) ASSERT_TRUE(ahead.encrypt({}).ok());
  const auto costly = [&] {
    ratchet::Session s = ahead;
    auto m = s.encrypt(encoding::encode_secret(content::Content::text("x"))).value();
    m.body[20] ^= 1;
    return wire::Envelope{std::move(m)}.encode();
  };
  const std::uint64_t each = ratchet::kAttemptWork + ratchet::kMaxGap;
  const std::size_t tried = kFailedWorkForContact / each;
  ASSERT_GE(tried, 1u);
  for (std::size_t i = 0; i < tried + kMaxHeldForContact + 2; ++i)
    b.server.put(fixed_inbox(b.bob), costly());
  // As many as the allowance takes were tried, and they fail for good: not held. The rest wait
  // untried, here, as many as the contact's share holds.
  sync(b.bob, b.server);
  EXPECT_EQ(b.server.total(), 0u);
  ASSERT_EQ(b.bob.held.size(), kMaxHeldForContact);
  for (const HeldItem& h : b.bob.held) {
    EXPECT_EQ(h.waiting, Waiting::Keys);
    EXPECT_EQ(h.contact, id_of(alice));
    EXPECT_EQ(h.tries, 0u);
  }
  // Another contact's message far ahead still opens in the same pass.
  for (int i = 0; i < 900; ++i) ASSERT_TRUE(carol.prepare_text(b.bob_id, "lost").ok());
  b.send(carol, "far ahead");
  // The next pass tries the held ones within a fresh allowance: those tried fail for good and go;
  // those it leaves untried again have still tried nothing.
  EXPECT_EQ(sync(b.bob, b.server).events.size(), 1u);
  EXPECT_EQ(texts(b.bob.contacts.at(id_of(carol))).back(), "far ahead");
  ASSERT_EQ(b.bob.held.size(), kMaxHeldForContact - tried);
  for (const HeldItem& h : b.bob.held) EXPECT_EQ(h.tries, 0u);
}

}  // namespace
}  // namespace qm::account::test
