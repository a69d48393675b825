// What others leave in an account's inboxes, for the benchmarks of receiving: strangers who hold
// only its invite, their texts, and envelopes of each kind that never open (junk that is no
// envelope, ratchet messages that no session recognises, and a contact's messages that its
// session recognises and cannot open). Everything is made as a sender or an attacker could make
// it, from real envelopes, and put on the test mailbox server without its proof of work.
#pragma once

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "account/account.hpp"
#include "account/invite.hpp"
#include "net/mailbox.hpp"
#include "protocol/bytes.hpp"
#include "protocol/pad.hpp"
#include "protocol/ratchet.hpp"
#include "protocol/rng.hpp"
#include "protocol/wire.hpp"
#include "tests/mailbox/server.hpp"

namespace qm::bench {

// The value of a result that must have one; an error ends the benchmark with its text.
template <class R>
auto must(R r) {
  if (!r.ok()) throw std::runtime_error(r.error().display());
  if constexpr (requires { r.value(); }) return std::move(r).value();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
inline double most(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// A stranger in memory who read the invite and fetched a bundle with it from `directory`.
inline account::Account stranger(const std::string& name, const mailbox::Mailbox& directory,
                                 const invite::InviteCode& code) {
  account::Account a = account::Account::create(name, directory.base());
  const std::optional<Bytes> bundle = must(directory.get_bundle(code.directory_key()));
  if (!bundle) throw std::runtime_error("no bundle for the invite");
  must(a.add_contact(code, *bundle, std::nullopt));
  return a;
}

// The deliveries of one text, recorded as sent: a first message goes with the first text only.
inline std::vector<account::Delivery> write(account::Account& from, const std::string& to,
                                            std::string_view text) {
  account::Prepared p = must(from.prepare_text(to, text));
  if (!from.record_sent(to, std::move(p.message)).ok()) throw std::runtime_error("record_sent");
  return std::move(p.deliveries);
}

inline void deposit(test::mailbox::Server& server, const std::vector<account::Delivery>& sent) {
  for (const account::Delivery& d : sent) server.deposit(d.inbox, d.envelope);
}

// 64 random bytes that are no envelope: they end where no padding marker can.
inline Bytes undecodable() {
  Bytes junk(64);
  rng::fill(junk.data(), junk.size());
  junk.back() = 0x01;
  return junk;
}

inline ratchet::RatchetMessage ratchet_of(ByteView envelope) {
  wire::Envelope decoded = must(wire::Envelope::decode(envelope));
  auto* message = std::get_if<ratchet::RatchetMessage>(&decoded.message);
  if (!message) throw std::runtime_error("not a ratchet message");
  return std::move(*message);
}

// The ratchet envelope `like` with a random header of the same length: it decodes, is as large
// as `like`, and no session recognises it.
inline Bytes unrecognised(ByteView like) {
  ratchet::RatchetMessage message = ratchet_of(like);
  rng::fill(message.header.data(), message.header.size());
  return wire::Envelope{std::move(message)}.encode();
}

// The ratchet envelope `like` with its header as it is, which its receiver's session opens, and a
// random body as long as an envelope of `size` bytes (a size class of the padding) takes: the
// session recognises it and fails to open it.
inline Bytes unopenable(ByteView like, std::size_t size) {
  ratchet::RatchetMessage message = ratchet_of(like);
  message.body.clear();
  const Bytes empty = wire::Envelope{message}.encode();
  const std::size_t framed = must(pad::unpad(empty, "padding")).size();
  // Room for the marker and the body's longer length prefix.
  if (framed + 16 > size) throw std::runtime_error("envelope size");
  message.body.resize(size - framed - 16);
  rng::fill(message.body.data(), message.body.size());
  Bytes envelope = wire::Envelope{std::move(message)}.encode();
  if (envelope.size() != size) throw std::runtime_error("envelope size");
  return envelope;
}

}  // namespace qm::bench
