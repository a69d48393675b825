#include "protocol/ratchet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/encoding.hpp"
#include "protocol/kdf.hpp"
#include "protocol/pq.hpp"
#include "protocol/rng.hpp"
#include "protocol/x25519.hpp"
#include "tests/support/result.hpp"

namespace {

using qm::as_bytes;
using qm::Bytes;
using qm::ByteView;
using qm::ratchet::Header;
using qm::ratchet::Key;
using qm::ratchet::PublicKey;
using qm::ratchet::RatchetMessage;
using qm::ratchet::Session;
using qm::ratchet::SkippedId;
namespace error = qm::error;
namespace kdf = qm::kdf;
namespace pq = qm::pq;
namespace rng = qm::rng;

using qm::test::take;

std::string outcome(const error::Result<qm::secret::Bytes>& r) {
  return r.ok() ? "ok" : r.error().debug();
}

Bytes encoded(const Session& s) {
  const auto e = qm::encoding::encode_secret(s);
  return Bytes(e.begin(), e.end());
}

Bytes encoded_pair(const pq::KemKeyPair& k) {
  const auto e = qm::encoding::encode_secret(k);
  return Bytes(e.begin(), e.end());
}

Bytes bytes_of(std::string_view s) {
  const ByteView v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

Bytes plain(const qm::secret::Bytes& s) {
  return Bytes(s.begin(), s.end());
}

PublicKey filled(std::uint8_t b) {
  PublicKey k;
  k.fill(b);
  return k;
}

const PublicKey kAliceInbox = filled(0xA1);
const PublicKey kBobInbox = filled(0xB0);

// Alice initiates, Bob responds; both are left as the handshake leaves them: Alice waiting for key
// confirmation with her device pair, Bob holding the confirmation ciphertext and both inbox keys.
struct Pair {
  Key session_key;
  pq::KemKeyPair alice_device;
  Session alice;
  Session bob;
};

Pair handshake_pair() {
  Pair p;
  p.session_key = rng::random_array<32>();
  const Key prekey_secret = rng::random_array<32>();
  const pq::KemKeyPair prekey_kem = pq::KemKeyPair::generate();
  p.alice_device = pq::KemKeyPair::generate();
  const auto ad_bytes = rng::random_array<96>();
  const Bytes ad(ad_bytes.begin(), ad_bytes.end());

  p.alice = take(Session::init_initiator(p.session_key, qm::x25519::x25519_base(prekey_secret),
                                         prekey_kem.public_key, ad));
  p.alice.expect_confirm(p.alice_device);
  p.alice.bundle_inbox = kBobInbox;

  p.bob = Session::init_responder(p.session_key, prekey_secret, prekey_kem, ad);
  pq::Encapsulation confirm = take(pq::encapsulate(p.alice_device.public_key));
  p.bob.confirm_ct = confirm.ciphertext;
  p.bob.confirm_secret = confirm.shared_secret;
  p.bob.own_inbox = kBobInbox;
  p.bob.peer_inbox = kAliceInbox;
  return p;
}

// The header of a message that `sender` has just sealed.
Header header_of(const Session& sender, const RatchetMessage& m) {
  auto h = Session::open_header(sender.ad, *sender.send_header_key, m.header);
  if (!h) throw std::runtime_error("own header does not open");
  return *h;
}

// A header sealed as a sender would, for messages the real sender cannot make.
RatchetMessage forged(const Key& header_key, ByteView ad, const Header& h, Bytes extra = {}) {
  Bytes plaintext = qm::encoding::encode(h);
  plaintext.insert(plaintext.end(), extra.begin(), extra.end());
  return RatchetMessage{kdf::seal_rnd(header_key, plaintext, ad), Bytes(64, 0x11)};
}

TEST(RatchetInit, FreshResponderHoldsOnlyThePrekeyAndCannotSend) {
  Pair p = handshake_pair();
  Session bob = Session::init_responder(p.session_key, p.bob.dh_secret, p.bob.kem_pair, p.bob.ad);
  EXPECT_TRUE(bob.kem_ct.empty());
  EXPECT_FALSE(bob.peer_dh || bob.peer_kem || bob.send_chain || bob.recv_chain ||
               bob.send_header_key || bob.recv_header_key);
  EXPECT_EQ(bob.send_n + bob.recv_n + bob.prev_n, 0u);
  EXPECT_FALSE(bob.initiator);
  EXPECT_EQ(bob.root_key, p.session_key);
  EXPECT_EQ(bob.dh_public, qm::x25519::x25519_base(bob.dh_secret));

  const Bytes before = encoded(bob);
  auto m = bob.encrypt(bytes_of("too early"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), error::Error::cannot_send_yet());
  bob.fast_forward();
  EXPECT_EQ(encoded(bob), before);
}

TEST(RatchetInit, HeaderKeysOfBothSidesMatch) {
  Pair p = handshake_pair();
  const Key a = kdf::expand(p.session_key, as_bytes("Quenmarrow-HeaderKey-v1:a"));
  const Key b = kdf::expand(p.session_key, as_bytes("Quenmarrow-HeaderKey-v1:b"));
  EXPECT_EQ(*p.alice.send_header_key, a);
  EXPECT_EQ(p.alice.next_recv_header_key, b);
  EXPECT_EQ(p.bob.next_recv_header_key, a);
  EXPECT_EQ(p.bob.next_send_header_key, b);
  EXPECT_TRUE(p.alice.initiator);
  EXPECT_EQ(p.alice.kem_ct.size(), 1088u);

  // The first header opens under key a and under no other key Bob holds.
  const RatchetMessage m = take(p.alice.encrypt(bytes_of("hello")));
  EXPECT_TRUE(Session::open_header(p.bob.ad, a, m.header));
  EXPECT_FALSE(Session::open_header(p.bob.ad, p.bob.next_send_header_key, m.header));
  EXPECT_FALSE(Session::open_header(p.bob.ad, p.bob.root_key, m.header));
  EXPECT_EQ(plain(take(p.bob.decrypt(m))), bytes_of("hello"));
}

TEST(RatchetInit, LowOrderPrekeyIsWeakDh) {
  const pq::KemKeyPair kem = pq::KemKeyPair::generate();
  auto s = Session::init_initiator(rng::random_array<32>(), PublicKey{}, kem.public_key, Bytes(96));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), error::Error::weak_dh());
}

TEST(RatchetInit, ExpectConfirmKeepsOnlyTheLastPair) {
  Pair p = handshake_pair();
  const pq::KemKeyPair second = pq::KemKeyPair::generate();
  p.alice.expect_confirm(second);
  ASSERT_TRUE(p.alice.confirm_pair);
  EXPECT_EQ(encoded_pair(*p.alice.confirm_pair), encoded_pair(second));
}

TEST(RatchetHeader, SizesAndContentsAlongAChain) {
  Pair p = handshake_pair();
  std::vector<RatchetMessage> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(take(p.alice.encrypt(bytes_of("same"))));
  for (std::uint32_t i = 0; i < 3; ++i) {
    const Header h = header_of(p.alice, sent[i]);
    EXPECT_EQ(h.n, i);
    EXPECT_EQ(h.prev_n, 0u);
    EXPECT_EQ(h.dh_public, p.alice.dh_public);
    EXPECT_EQ(h.kem_public, p.alice.kem_pair.public_key);
    EXPECT_EQ(h.kem_ct, p.alice.kem_ct);
    EXPECT_TRUE(h.confirm_ct.empty());
    EXPECT_FALSE(h.inbox);
    EXPECT_EQ(qm::encoding::encode(h).size(), 2312u);
    EXPECT_EQ(sent[i].header.size(), 2352u);
  }
  EXPECT_NE(sent[0].header, sent[1].header);
  EXPECT_NE(sent[0].body, sent[1].body);

  // Bob's first chain announces the confirmation ciphertext and his inbox.
  ASSERT_TRUE(p.bob.decrypt(sent[0]).ok());
  const RatchetMessage reply = take(p.bob.encrypt(bytes_of("reply")));
  const Header h = header_of(p.bob, reply);
  EXPECT_EQ(h.confirm_ct, p.bob.confirm_ct);
  EXPECT_EQ(h.inbox, kBobInbox);
  EXPECT_EQ(qm::encoding::encode(h).size(), 2312u + 1089u + 32u);
  EXPECT_EQ(reply.header.size(), 2312u + 1089u + 32u + 40u);

  // Without an own inbox the confirmation still travels, the inbox does not.
  p.bob.own_inbox.reset();
  const Header bare = header_of(p.bob, take(p.bob.encrypt(bytes_of("again"))));
  EXPECT_EQ(bare.confirm_ct.size(), 1088u);
  EXPECT_FALSE(bare.inbox);
}

TEST(RatchetHeader, TrailingByteMeansTheHeaderDidNotOpen) {
  Pair p = handshake_pair();
  const RatchetMessage m = take(p.alice.encrypt(bytes_of("x")));
  const Header h = header_of(p.alice, m);
  const RatchetMessage longer = forged(p.bob.next_recv_header_key, p.bob.ad, h, Bytes{0});
  EXPECT_FALSE(Session::open_header(p.bob.ad, p.bob.next_recv_header_key, longer.header));
  EXPECT_TRUE(Session::open_header(p.bob.ad, p.bob.next_recv_header_key, m.header));
  const Bytes before = encoded(p.bob);
  EXPECT_EQ(outcome(p.bob.decrypt(longer)), "DecryptFailed");
  EXPECT_EQ(encoded(p.bob), before);
}

TEST(RatchetEncoding, SessionRoundTripsAndRefusesBadTruthValues) {
  Pair p = handshake_pair();
  std::vector<RatchetMessage> sent;
  for (int i = 0; i < 5; ++i) sent.push_back(take(p.alice.encrypt(bytes_of("m"))));
  ASSERT_TRUE(p.bob.decrypt(sent[2]).ok());
  ASSERT_TRUE(p.bob.decrypt(sent[4]).ok());
  ASSERT_EQ(p.bob.skipped.size(), 3u);
  // Stored order, not map order.
  const std::array<std::uint8_t, 32> hk = p.bob.recv_header_key->bytes;
  EXPECT_EQ(p.bob.skipped_order, (std::vector<SkippedId>{{hk, 0}, {hk, 1}, {hk, 3}}));

  for (const Session* s : {&p.alice, &p.bob}) {
    const Bytes e = encoded(*s);
    EXPECT_EQ(encoded(take(error::decode_exact<Session>(e))), e);
  }

  // In a fresh session the tail is: initiator, has_received, empty confirm_ct, absent
  // confirm_secret, absent confirm_pair, confirmed.
  const Session fresh =
      Session::init_responder(p.session_key, p.bob.dh_secret, p.bob.kem_pair, p.bob.ad);
  const Bytes e = encoded(fresh);
  ASSERT_TRUE(error::decode_exact<Session>(e).ok());
  for (std::size_t from_end : {6u, 5u, 1u}) {
    Bytes bad = e;
    bad[bad.size() - from_end] = 2;
    EXPECT_FALSE(error::decode_exact<Session>(bad).ok()) << from_end;
  }
}

TEST(RatchetSend, FastForwardJumpsFourHundred) {
  Pair p = handshake_pair();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.bob.decrypt(take(p.alice.encrypt(bytes_of("m")))).ok());
  const Key root = p.alice.root_key;
  p.alice.fast_forward();
  EXPECT_EQ(p.alice.send_n, 405u);
  EXPECT_EQ(p.alice.prev_n, 0u);
  EXPECT_EQ(p.alice.root_key, root);
  const RatchetMessage m = take(p.alice.encrypt(bytes_of("after restore")));
  EXPECT_EQ(header_of(p.alice, m).n, 405u);
  EXPECT_EQ(plain(take(p.bob.decrypt(m))), bytes_of("after restore"));
  EXPECT_EQ(p.bob.skipped.size(), 400u);
}

// A conversation as a script. "+a1" makes the party named by the first letter (a: Alice, b: Bob)
// send a message called a1; "a1" delivers it to the other party. "=Kind" gives the expected
// refusal; without it the step must succeed. A refused delivery must leave the receiver unchanged.
struct Scenario {
  const char* name;
  const char* script;
};

// clang-format off
const Scenario kScenarios[] = {
    {"in order both ways", "+a1 a1 +b1 b1 +a2 a2 +b2 b2 +a3 +a4 a3 a4"},
    {"responder cannot send first", "+b0=CannotSendYet +a0 a0 +b0 b0"},
    {"2, 0, 1, then a second copy of 0", "+a0 +a1 +a2 a2 a0 a1 a0=Replayed"},
    {"second copy of the newest message", "+a0 +a1 a0 a1 a1=Replayed"},
    {"second copy from a chain with no stored keys", "+a0 a0 +b0 b0 +a1 a1 a0=DecryptFailed"},
    {"earlier chain with other keys still stored",
     "+a0 +a1 +a2 +a3 a3 a1 +b0 b0 +a4 a4 a0 a0=Replayed a2 a2=DecryptFailed"},
    {"lost predecessors are stored at the ratchet step",
     "+a0 +a1 +a2 a0 +b0 b0 +a3 a3 a2 a2=Replayed a1 a1=DecryptFailed"},
    {"both send at once", "+a0 a0 +b0 +b1 +a1 b1 a1 b0 +b2 +a2 a2 b2 b0=Replayed"},
    {"first message lost", "+a0 +a1 a1 +b0 b0 a0 a0=Replayed"},
};
// clang-format on

void run_script(const char* script) {
  Pair p = handshake_pair();
  std::map<std::string, RatchetMessage> sent;
  std::istringstream in(script);
  for (std::string token; in >> token;) {
    SCOPED_TRACE(token);
    std::string expect = "ok";
    if (auto eq = token.find('='); eq != std::string::npos) {
      expect = token.substr(eq + 1);
      token.resize(eq);
    }
    const bool send = token[0] == '+';
    const std::string name = send ? token.substr(1) : token;
    Session& sender = name[0] == 'a' ? p.alice : p.bob;
    Session& receiver = name[0] == 'a' ? p.bob : p.alice;
    if (send) {
      auto m = sender.encrypt(as_bytes(name));
      ASSERT_EQ(m.ok() ? "ok" : m.error().debug(), expect);
      if (m.ok()) sent[name] = m.value();
      continue;
    }
    const Bytes before = encoded(receiver);
    auto r = receiver.decrypt(sent.at(name));
    ASSERT_EQ(outcome(r), expect);
    if (r.ok())
      EXPECT_EQ(plain(*r), bytes_of(name));
    else
      EXPECT_EQ(encoded(receiver), before);
  }
}

TEST(RatchetReceive, OutOfOrderSkippedAndDuplicated) {
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    run_script(s.script);
  }
}

TEST(RatchetReceive, ConfirmationAndInboxAcrossManyRatchetSteps) {
  Pair p = handshake_pair();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const bool from_alice = round % 2 == 0;
    Session& from = from_alice ? p.alice : p.bob;
    Session& to = from_alice ? p.bob : p.alice;
    std::vector<RatchetMessage> burst;
    for (int k = 0; k <= round % 3; ++k) {
      burst.push_back(
          take(from.encrypt(bytes_of("r" + std::to_string(round) + "k" + std::to_string(k)))));
      const Header h = header_of(from, burst.back());
      EXPECT_EQ(h.n, static_cast<std::uint32_t>(k));
      // Bob announces confirmation and inbox exactly until Alice's second chain reaches him.
      const bool announcing = !from_alice && round == 1;
      EXPECT_EQ(!h.confirm_ct.empty(), announcing);
      EXPECT_EQ(h.inbox.has_value(), announcing);
    }
    for (int k = static_cast<int>(burst.size()) - 1; k >= 0; --k)
      ASSERT_EQ(plain(take(to.decrypt(burst[k]))),
                bytes_of("r" + std::to_string(round) + "k" + std::to_string(k)));

    if (round == 0) {
      EXPECT_TRUE(p.bob.has_received);
      EXPECT_TRUE(p.bob.send_chain && p.bob.send_header_key);
      EXPECT_FALSE(p.bob.confirm_secret);
      EXPECT_FALSE(p.bob.confirmed);
      EXPECT_FALSE(p.alice.confirmed);
    }
    if (round == 1) {
      EXPECT_TRUE(p.alice.confirmed);
      EXPECT_FALSE(p.alice.confirm_pair);
      EXPECT_EQ(p.alice.peer_inbox, kBobInbox);
      EXPECT_FALSE(p.bob.confirmed);
    }
    if (round == 2) {
      EXPECT_TRUE(p.bob.confirmed);
      EXPECT_TRUE(p.bob.confirm_ct.empty());
    }
  }
  EXPECT_TRUE(p.alice.skipped.empty());
  EXPECT_TRUE(p.bob.skipped.empty());
  EXPECT_EQ(p.bob.peer_inbox, kAliceInbox);
}

TEST(RatchetReceive, WrongConfirmationKeyNeverDecrypts) {
  Pair p = handshake_pair();
  p.alice.expect_confirm(pq::KemKeyPair::generate());
  ASSERT_TRUE(p.bob.decrypt(take(p.alice.encrypt(bytes_of("hi")))).ok());
  const Bytes before = encoded(p.alice);
  EXPECT_EQ(outcome(p.alice.decrypt(take(p.bob.encrypt(bytes_of("hi"))))), "DecryptFailed");
  EXPECT_EQ(encoded(p.alice), before);
  EXPECT_FALSE(p.alice.confirmed);
}

// Every refusal leaves the session byte for byte as it was, and the messages it still expects
// open afterwards.
TEST(RatchetReceive, FailedDecryptChangesNothing) {
  Pair p = handshake_pair();
  Pair other = handshake_pair();
  std::vector<RatchetMessage> a;
  for (int i = 0; i < 4; ++i) a.push_back(take(p.alice.encrypt(bytes_of("a" + std::to_string(i)))));
  ASSERT_TRUE(p.bob.decrypt(a[2]).ok());  // stores the keys of 0 and 1

  // A body that opens under the right key but whose padding is broken.
  const Key chain = *p.alice.send_chain;
  const Key message_key = kdf::expand(chain, as_bytes("Quenmarrow-Chain-v1:msg"));
  RatchetMessage unpadded = take(p.alice.encrypt(bytes_of("x")));
  const Bytes body_ad = qm::concat({p.alice.ad, unpadded.header});
  RatchetMessage zeros = unpadded;
  unpadded.body = kdf::seal(message_key, as_bytes("Quenmarrow-Msg-v1"), Bytes{1, 2, 0, 0}, body_ad);
  zeros.body = kdf::seal(message_key, as_bytes("Quenmarrow-Msg-v1"), Bytes(300, 0), body_ad);

  RatchetMessage body_flipped = a[3];
  body_flipped.body[5] ^= 1;
  RatchetMessage stored_body_flipped = a[0];
  stored_body_flipped.body.back() ^= 1;
  RatchetMessage header_flipped = a[1];
  header_flipped.header[30] ^= 1;

  // Headers of a next chain that the real peer never sends.
  Header next = header_of(p.alice, a[0]);
  next.n = 0;
  Header zero_dh = next;
  zero_dh.dh_public = PublicKey{};
  Header short_ct = next;
  short_ct.kem_ct.pop_back();
  Header short_kem = next;
  short_kem.kem_public.pop_back();
  Header long_gap = next;
  long_gap.prev_n = 1004;  // the old chain is at 3
  const Key& nk = p.bob.next_recv_header_key;

  struct Case {
    const char* name;
    RatchetMessage message;
    std::string expect;
  } cases[] = {
      {"body altered", body_flipped, "DecryptFailed"},
      {"stored key, body altered", stored_body_flipped, "DecryptFailed"},
      {"header altered", header_flipped, "DecryptFailed"},
      {"another session's message", take(other.alice.encrypt(bytes_of("a0"))), "DecryptFailed"},
      {"padding without marker", unpadded, "Malformed(\"padding\")"},
      {"padding all zeros", zeros, "Malformed(\"padding\")"},
      {"next chain, zero X25519 key", forged(nk, p.bob.ad, zero_dh), "WeakDh"},
      {"next chain, short KEM ciphertext", forged(nk, p.bob.ad, short_ct),
       "Malformed(\"kem ciphertext length\")"},
      {"next chain, short KEM key", forged(nk, p.bob.ad, short_kem),
       "Malformed(\"kem public key length\")"},
      {"next chain, gap of 1001 in the old chain", forged(nk, p.bob.ad, long_gap),
       "TooManySkipped"},
      {"next chain, body not sealed", forged(nk, p.bob.ad, next), "DecryptFailed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = encoded(p.bob);
    EXPECT_EQ(outcome(p.bob.decrypt(c.message)), c.expect);
    EXPECT_EQ(encoded(p.bob), before);
  }
  for (int i : {0, 1, 3})
    EXPECT_EQ(plain(take(p.bob.decrypt(a[i]))), bytes_of("a" + std::to_string(i)));
}

// What a prospect says is what decrypt then does, on a session that the prospect left alone:
// where the keys are, and what finding them costs in chain steps.
TEST(RatchetReceive, AProspectIsWhatDecryptWouldDo) {
  using qm::ratchet::kAttemptWork;
  using qm::ratchet::kRatchetStepWork;
  Pair p = handshake_pair();
  std::vector<RatchetMessage> a;
  for (int i = 0; i < 10; ++i)
    a.push_back(take(p.alice.encrypt(bytes_of("a" + std::to_string(i)))));
  RatchetMessage altered = a[1];
  altered.body[5] ^= 1;
  Pair other = handshake_pair();
  const RatchetMessage foreign = take(other.alice.encrypt(bytes_of("elsewhere")));

  struct Step {
    const char* what;
    std::function<RatchetMessage()> message;
    std::optional<std::uint64_t> work;  // absent: the prospect is absent
    bool replayed;
    const char* outcome;
  };
  const std::vector<Step> steps = {
      // The first message takes the ratchet step and stores the keys of 0 and 1.
      {"first, at 2", [&] { return a[2]; }, kAttemptWork + kRatchetStepWork + 2, false, "ok"},
      {"2 again", [&] { return a[2]; }, 0, true, "Replayed"},
      {"stored 0", [&] { return a[0]; }, kAttemptWork, false, "ok"},
      {"0 again, its chain current", [&] { return a[0]; }, 0, true, "Replayed"},
      {"stored 1 altered", [&] { return altered; }, kAttemptWork, false, "DecryptFailed"},
      {"7, four ahead", [&] { return a[7]; }, kAttemptWork + 4, false, "ok"},
      {"another session's", [&] { return foreign; }, std::nullopt, false, "DecryptFailed"},
      // Bob answers; Alice's next chain comes while 8 and 9 of the old one are owed.
      {"next chain at 1, 8 and 9 owed",
       [&] {
         EXPECT_TRUE(p.alice.decrypt(take(p.bob.encrypt(bytes_of("b")))).ok());
         (void)take(p.alice.encrypt(bytes_of("c0")));
         return take(p.alice.encrypt(bytes_of("c1")));
       },
       kAttemptWork + kRatchetStepWork + 2 + 1, false, "ok"},
      {"the old chain's 2, its keys still stored", [&] { return a[2]; }, 0, true, "Replayed"},
      {"the old chain's stored 9", [&] { return a[9]; }, kAttemptWork, false, "ok"},
      {"1001 ahead in the current chain",
       [&] {
         for (int i = 0; i < 1001; ++i) (void)take(p.alice.encrypt(bytes_of("c")));
         return take(p.alice.encrypt(bytes_of("too far")));
       },
       kAttemptWork + 1001, false, "TooManySkipped"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const RatchetMessage m = step.message();
    const Bytes before = encoded(p.bob);
    const auto prospect = p.bob.prospect(m);
    EXPECT_EQ(encoded(p.bob), before);
    ASSERT_EQ(prospect.has_value(), step.work.has_value());
    if (prospect) {
      EXPECT_EQ(prospect->replayed, step.replayed);
      EXPECT_EQ(prospect->too_far, std::string(step.outcome) == "TooManySkipped");
      if (!prospect->replayed) {
        EXPECT_EQ(prospect->work, *step.work);
      }
    }
    EXPECT_EQ(outcome(p.bob.decrypt(m)), step.outcome);
  }
}

TEST(RatchetLimits, GapInTheCurrentChain) {
  Pair p = handshake_pair();
  std::vector<RatchetMessage> a;
  for (int i = 0; i <= 1001; ++i) a.push_back(take(p.alice.encrypt(bytes_of(std::to_string(i)))));
  const Bytes before = encoded(p.bob);
  EXPECT_EQ(outcome(p.bob.decrypt(a[1001])), "TooManySkipped");
  EXPECT_EQ(encoded(p.bob), before);

  ASSERT_TRUE(p.bob.decrypt(a[1000]).ok());  // a gap of exactly 1000
  EXPECT_EQ(p.bob.skipped.size(), 1000u);
  EXPECT_EQ(p.bob.skipped_order.size(), 1000u);
  EXPECT_EQ(p.bob.recv_n, 1001u);
  for (int i : {999, 0, 500})
    EXPECT_EQ(plain(take(p.bob.decrypt(a[i]))), bytes_of(std::to_string(i)));
  EXPECT_EQ(p.bob.skipped.size(), 997u);
}

TEST(RatchetLimits, GapOwedByThePreviousChain) {
  for (const auto& [length, expect] :
       {std::pair<int, const char*>{1001, "ok"}, {1002, "TooManySkipped"}}) {
    SCOPED_TRACE(length);
    Pair p = handshake_pair();
    std::vector<RatchetMessage> a;
    for (int i = 0; i < length; ++i) a.push_back(take(p.alice.encrypt(bytes_of("a"))));
    ASSERT_TRUE(p.bob.decrypt(a[0]).ok());
    ASSERT_TRUE(p.alice.decrypt(take(p.bob.encrypt(bytes_of("b")))).ok());
    const RatchetMessage next = take(p.alice.encrypt(bytes_of("next chain")));
    const Bytes before = encoded(p.bob);
    const auto r = p.bob.decrypt(next);
    EXPECT_EQ(outcome(r), expect);
    if (r.ok()) {
      EXPECT_EQ(p.bob.skipped.size(), static_cast<std::size_t>(length - 1));
    } else {
      EXPECT_EQ(encoded(p.bob), before);
    }
  }
}

void expect_store_consistent(const Session& s) {
  ASSERT_LE(s.skipped_order.size(), qm::ratchet::kMaxSkipped);
  ASSERT_EQ(s.skipped.size(), s.skipped_order.size());
  for (const SkippedId& id : s.skipped_order) ASSERT_TRUE(s.skipped.count(id));
}

TEST(RatchetLimits, StoreKeepsTheNewestTwoThousand) {
  Pair p = handshake_pair();
  std::vector<RatchetMessage> old_chain;
  for (int i = 0; i < 2; ++i) old_chain.push_back(take(p.alice.encrypt(bytes_of("old"))));
  ASSERT_TRUE(p.bob.decrypt(old_chain[1]).ok());  // stores old 0
  ASSERT_TRUE(p.alice.decrypt(take(p.bob.encrypt(bytes_of("b")))).ok());

  std::vector<RatchetMessage> c;
  for (int i = 0; i <= 2003; ++i) c.push_back(take(p.alice.encrypt(bytes_of(std::to_string(i)))));
  ASSERT_TRUE(p.bob.decrypt(c[1000]).ok());  // 1 + 1000 stored
  expect_store_consistent(p.bob);
  ASSERT_TRUE(p.bob.decrypt(c[2001]).ok());  // 2001 stored: the old chain's key goes
  expect_store_consistent(p.bob);
  EXPECT_EQ(p.bob.skipped.size(), 2000u);
  const std::array<std::uint8_t, 32> hk = p.bob.recv_header_key->bytes;
  EXPECT_EQ(p.bob.skipped_order.front(), (SkippedId{hk, 0}));

  // Nothing of the old chain is known any more.
  EXPECT_EQ(outcome(p.bob.decrypt(old_chain[0])), "DecryptFailed");

  ASSERT_TRUE(p.bob.decrypt(c[2003]).ok());  // stores 2002 and drops current-chain 0
  expect_store_consistent(p.bob);
  EXPECT_EQ(p.bob.skipped.size(), 2000u);
  EXPECT_FALSE(p.bob.skipped.count(SkippedId{hk, 0}));
  EXPECT_EQ(outcome(p.bob.decrypt(c[0])), "Replayed");
  EXPECT_EQ(plain(take(p.bob.decrypt(c[1]))), bytes_of("1"));
  EXPECT_EQ(plain(take(p.bob.decrypt(c[2002]))), bytes_of("2002"));
}

// An independent account of what a receiver knows about one direction: which chain it is in, its
// next number, and which messages it holds keys for, oldest first.
class ReceiverModel {
 public:
  // The expected result of delivering message n of the sender's chain `chain`, whose previous
  // chain had `prev_n` messages. `ratcheted` tells whether the receiver takes a ratchet step.
  std::string deliver(int chain, std::uint32_t n, std::uint32_t prev_n, bool& ratcheted) {
    ratcheted = false;
    const std::pair<int, std::uint32_t> id{chain, n};
    if (stored_.count(id)) {
      stored_.erase(id);
      order_.erase(std::find(order_.begin(), order_.end(), id));
      return "ok";
    }
    if (chain == current_) {
      if (n < next_) return "Replayed";
      if (n - next_ > 1000) return "TooManySkipped";
      store_until(n);
      next_ = n + 1;
      return "ok";
    }
    for (const auto& s : stored_)
      if (s.first == chain) return "Replayed";
    if (chain != current_ + 1) return "DecryptFailed";
    if (current_ >= 0 && prev_n > next_ && prev_n - next_ > 1000) return "TooManySkipped";
    if (n > 1000) return "TooManySkipped";
    if (current_ >= 0) store_until(prev_n);
    current_ = chain;
    next_ = 0;
    store_until(n);
    next_ = n + 1;
    ratcheted = true;
    return "ok";
  }

 private:
  void store_until(std::uint32_t target) {
    for (; next_ < target; ++next_) {
      stored_.insert({current_, next_});
      order_.push_back({current_, next_});
    }
    while (order_.size() > 2000) {
      stored_.erase(order_.front());
      order_.erase(order_.begin());
    }
  }

  int current_ = -1;
  std::uint32_t next_ = 0;
  std::set<std::pair<int, std::uint32_t>> stored_;
  std::vector<std::pair<int, std::uint32_t>> order_;
};

struct InFlight {
  int to;  // 0 Alice, 1 Bob
  int chain;
  std::uint32_t n;
  std::uint32_t prev_n;
  Bytes plaintext;
  RatchetMessage message;
};

class RatchetRandomized : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RatchetRandomized, SendsDropsReordersAndDuplicates) {
  const std::uint64_t seed = GetParam();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 prng(seed);
  Pair p = handshake_pair();
  Session* party[2] = {&p.alice, &p.bob};
  ReceiverModel model[2];       // model[i]: what party i knows of the other's chains
  int send_chain[2] = {0, -1};  // the sender's current chain; Bob has none yet
  std::vector<std::uint32_t> chain_length[2] = {{0}, {}};
  std::vector<InFlight> flight, delivered;
  int ratchets = 0, replays = 0, refusals = 0, drops = 0;

  auto deliver = [&](const InFlight& m, int event) {
    Session& to = *party[m.to];
    bool ratcheted = false;
    const std::string expect = model[m.to].deliver(m.chain, m.n, m.prev_n, ratcheted);
    const Bytes before = encoded(to);
    // The header alone tells a replay and a message for another session apart.
    const auto prospect = to.prospect(m.message);
    ASSERT_EQ(prospect.has_value(), expect != "DecryptFailed")
        << "seed " << seed << " event " << event;
    if (prospect) {
      ASSERT_EQ(prospect->replayed, expect == "Replayed") << "seed " << seed << " event " << event;
      ASSERT_EQ(prospect->too_far, expect == "TooManySkipped")
          << "seed " << seed << " event " << event;
    }
    const auto r = to.decrypt(m.message);
    ASSERT_EQ(outcome(r), expect) << "seed " << seed << " event " << event;
    expect_store_consistent(to);
    if (!r.ok()) {
      ASSERT_EQ(encoded(to), before) << "seed " << seed << " event " << event;
      return;
    }
    ASSERT_EQ(plain(*r), m.plaintext) << "seed " << seed << " event " << event;
    if (ratcheted) {
      ++ratchets;
      ++send_chain[m.to];
      chain_length[m.to].push_back(0);
    }
  };

  constexpr int kEvents = 3000;
  for (int event = 0; event < kEvents; ++event) {
    const unsigned roll = static_cast<unsigned>(prng() % 100);
    if (roll < 40) {
      const int from = roll < 20 ? 0 : 1;
      Session& s = *party[from];
      const Bytes text =
          bytes_of("seed " + std::to_string(seed) + " event " + std::to_string(event));
      auto m = s.encrypt(text);
      if (send_chain[from] < 0) {
        ASSERT_FALSE(m.ok());
        ASSERT_EQ(m.error(), error::Error::cannot_send_yet());
        continue;
      }
      ASSERT_TRUE(m.ok()) << "seed " << seed << " event " << event;
      const int chain = send_chain[from];
      const std::uint32_t prev = chain == 0 ? 0 : chain_length[from][chain - 1];
      ASSERT_EQ(s.prev_n, prev);
      flight.push_back({1 - from, chain, chain_length[from][chain]++, prev, text, m.value()});
    } else if (roll < 85 && !flight.empty()) {
      const std::size_t i = prng() % flight.size();
      const InFlight m = flight[i];
      flight.erase(flight.begin() + static_cast<std::ptrdiff_t>(i));
      deliver(m, event);
      if (::testing::Test::HasFatalFailure()) return;
      delivered.push_back(m);
    } else if (roll < 92 && !flight.empty()) {
      flight.erase(flight.begin() + static_cast<std::ptrdiff_t>(prng() % flight.size()));
      ++drops;
    } else if (!delivered.empty()) {
      const InFlight& m = delivered[prng() % delivered.size()];
      const Bytes before = encoded(*party[m.to]);
      const auto r = party[m.to]->decrypt(m.message);
      ASSERT_FALSE(r.ok()) << "seed " << seed << " event " << event << ": a duplicate opened";
      ASSERT_EQ(encoded(*party[m.to]), before) << "seed " << seed << " event " << event;
      bool ratcheted = false;
      const std::string expect = model[m.to].deliver(m.chain, m.n, m.prev_n, ratcheted);
      ASSERT_EQ(outcome(r), expect) << "seed " << seed << " event " << event;
      (expect == "Replayed" ? replays : refusals) += 1;
    }
    if (event % 250 == 249) {
      // The stored form carries the whole state.
      for (Session* s : party) *s = take(error::decode_exact<Session>(encoded(*s)));
    }
  }

  // Whatever is still in flight, then a clean exchange: the sessions still work.
  for (const InFlight& m : flight) {
    deliver(m, kEvents);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (int round = 0; round < 4; ++round) {
    const int from = round % 2;
    const Bytes text = bytes_of("final " + std::to_string(round));
    ASSERT_EQ(plain(take(party[1 - from]->decrypt(take(party[from]->encrypt(text))))), text)
        << "seed " << seed;
  }
  EXPECT_TRUE(p.alice.confirmed && p.bob.confirmed) << "seed " << seed;
  EXPECT_GT(ratchets, 50) << "seed " << seed;
  EXPECT_GT(replays, 0) << "seed " << seed;
  EXPECT_GT(drops, 0) << "seed " << seed;
  RecordProperty("ratchet_steps", ratchets);
  RecordProperty("replays", replays);
  RecordProperty("other_refusals", refusals);
  RecordProperty("drops", drops);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RatchetRandomized, ::testing::Values(1, 2, 3, 20240611));

}  // namespace
