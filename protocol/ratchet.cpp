#include "protocol/ratchet.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string_view>

#include "protocol/kdf.hpp"
#include "protocol/pad.hpp"
#include "protocol/rng.hpp"
#include "protocol/x25519.hpp"

namespace qm::ratchet {

namespace {

constexpr std::string_view kRootLabel = "Quenmarrow-Root-v2";
constexpr std::string_view kChainMsgLabel = "Quenmarrow-Chain-v1:msg";
constexpr std::string_view kChainNextLabel = "Quenmarrow-Chain-v1:next";
constexpr std::string_view kHeaderKeyA = "Quenmarrow-HeaderKey-v1:a";
constexpr std::string_view kHeaderKeyB = "Quenmarrow-HeaderKey-v1:b";
constexpr std::string_view kBodyLabel = "Quenmarrow-Msg-v1";
constexpr std::string_view kConfirmLabel = "Quenmarrow-v2:confirm";

// One step of a chain: the message key, and the chain key moves on.
Key chain_step(Key& chain_key) {
  Key message_key = kdf::expand(chain_key, as_bytes(kChainMsgLabel));
  chain_key = kdf::expand(chain_key, as_bytes(kChainNextLabel));
  return message_key;
}

// Folds the confirmation secret into a KEM shared secret.
Key mix_confirmation(const Key& kem_secret, const Key& confirmation) {
  return kdf::hkdf(kem_secret, confirmation, as_bytes(kConfirmLabel));
}

}  // namespace

error::Result<Key> dh(const Key& secret, const PublicKey& peer) {
  return x25519::x25519(secret, peer);
}

RootStep kdf_rk(const Key& root_key, const Key& dh_out, const Key& kem_secret) {
  secret::Array<64> ikm;
  std::copy(dh_out.begin(), dh_out.end(), ikm.begin());
  std::copy(kem_secret.begin(), kem_secret.end(), ikm.begin() + 32);
  secret::Array<96> okm;
  kdf::hkdf_into(root_key, ikm, as_bytes(kRootLabel), {okm.data(), okm.size()});
  RootStep step;
  std::copy_n(okm.begin(), 32, step.root_key.begin());
  std::copy_n(okm.begin() + 32, 32, step.chain_key.begin());
  std::copy_n(okm.begin() + 64, 32, step.header_key.begin());
  return step;
}

error::Result<Session> Session::init_initiator(const Key& session_key, const PublicKey& peer_dh,
                                               Bytes peer_kem, Bytes ad) {
  Session s;
  s.dh_secret = rng::random_array<32>();
  s.dh_public = x25519::x25519_base(s.dh_secret);
  s.kem_pair = pq::KemKeyPair::generate();
  QM_TRY_ASSIGN(const Key shared_dh, dh(s.dh_secret, peer_dh));
  QM_TRY_ASSIGN(pq::Encapsulation kem, pq::encapsulate(peer_kem));
  RootStep first = kdf_rk(session_key, shared_dh, kem.shared_secret);
  s.root_key = first.root_key;
  s.send_chain = first.chain_key;
  s.next_send_header_key = first.header_key;
  s.send_header_key = kdf::expand(session_key, as_bytes(kHeaderKeyA));
  s.next_recv_header_key = kdf::expand(session_key, as_bytes(kHeaderKeyB));
  s.peer_dh = peer_dh;
  s.peer_kem = std::move(peer_kem);
  s.kem_ct = std::move(kem.ciphertext);
  s.ad = std::move(ad);
  s.initiator = true;
  return s;
}

Session Session::init_responder(const Key& session_key, const Key& own_dh_secret,
                                pq::KemKeyPair own_kem, Bytes ad) {
  Session s;
  s.root_key = session_key;
  s.dh_secret = own_dh_secret;
  s.dh_public = x25519::x25519_base(own_dh_secret);
  s.kem_pair = std::move(own_kem);
  s.ad = std::move(ad);
  s.next_recv_header_key = kdf::expand(session_key, as_bytes(kHeaderKeyA));
  s.next_send_header_key = kdf::expand(session_key, as_bytes(kHeaderKeyB));
  return s;
}

void Session::expect_confirm(pq::KemKeyPair pair) {
  confirm_pair.reset();
  confirm_pair.emplace(std::move(pair));
}

error::Result<RatchetMessage> Session::encrypt(ByteView plaintext) {
  if (!send_chain || !send_header_key) return error::Error::cannot_send_yet();
  const Key message_key = chain_step(*send_chain);

  Header header;
  header.dh_public = dh_public;
  header.kem_public = kem_pair.public_key;
  header.kem_ct = kem_ct;
  header.confirm_ct = confirm_ct;
  if (!confirm_ct.empty()) header.inbox = own_inbox;
  header.prev_n = prev_n;
  header.n = send_n;
  ++send_n;

  RatchetMessage out;
  out.header = kdf::seal_rnd(*send_header_key, encoding::encode(header), ad);
  const secret::Bytes padded = pad::pad_secret(plaintext, 0);
  out.body = kdf::seal(message_key, as_bytes(kBodyLabel), padded, concat({ad, out.header}));
  return out;
}

void Session::fast_forward() {
  if (!send_chain) return;
  for (std::uint32_t i = 0; i < kFastForward; ++i) chain_step(*send_chain);
  send_n += kFastForward;
}

std::optional<Header> Session::open_header(ByteView ad, const Key& header_key, ByteView sealed) {
  auto opened = kdf::open_rnd(header_key, sealed, ad);
  if (!opened) return std::nullopt;
  auto header = error::decode_exact<Header>(*opened);
  if (!header) return std::nullopt;
  return std::move(header).value();
}

error::Result<secret::Bytes> Session::open_with(ByteView ad, const Key& message_key,
                                                const RatchetMessage& message) {
  QM_TRY_ASSIGN(secret::Bytes padded, kdf::open(message_key, as_bytes(kBodyLabel), message.body,
                                                concat({ad, message.header})));
  QM_TRY_ASSIGN(const ByteView data, pad::unpad(padded, "padding"));
  padded.resize(data.size());  // the data is the front of the padded form
  return padded;
}

error::Status Session::skip_until(std::uint32_t target) {
  if (!recv_chain || target < recv_n) return {};
  if (target - recv_n > kMaxGap) return error::Error::too_many_skipped();
  if (!recv_header_key) error::fatal("receiving chain implies a header key");

  std::array<std::uint8_t, 32> index_key;
  std::copy(recv_header_key->begin(), recv_header_key->end(), index_key.begin());
  for (; recv_n < target; ++recv_n) {
    const SkippedId id{index_key, recv_n};
    skipped.insert_or_assign(id, chain_step(*recv_chain));
    skipped_order.push_back(id);
  }

  if (skipped_order.size() > kMaxSkipped) {
    const auto excess = static_cast<std::ptrdiff_t>(skipped_order.size() - kMaxSkipped);
    // Erasing a stored key destroys it, which overwrites its bytes.
    for (auto it = skipped_order.begin(); it != skipped_order.begin() + excess; ++it)
      skipped.erase(*it);
    skipped_order.erase(skipped_order.begin(), skipped_order.begin() + excess);
  }
  return {};
}

error::Result<secret::Bytes> Session::decrypt(const RatchetMessage& message) {
  Session work = *this;
  auto result = work.decrypt_inner(message);
  if (!result) return result;  // the working copy wipes itself
  work.has_received = true;
  *this = std::move(work);
  return result;
}

error::Result<secret::Bytes> Session::decrypt_inner(const RatchetMessage& message) {
  // Stored keys, one header trial per chain that still has some, in ascending header-key order.
  for (auto it = skipped.begin(); it != skipped.end();) {
    const std::array<std::uint8_t, 32> index_key = it->first.first;
    const Key header_key(index_key);
    if (auto header = open_header(ad, header_key, message.header)) {
      const SkippedId id{index_key, header->n};
      if (auto found = skipped.find(id); found != skipped.end()) {
        const Key message_key = found->second;
        skipped.erase(found);
        std::erase(skipped_order, id);
        return open_with(ad, message_key, message);
      }
      // A new message of the current chain is handled below; an earlier chain's is not.
      if (!recv_header_key || !(*recv_header_key == header_key)) return error::Error::replayed();
    }
    it = skipped.upper_bound(SkippedId{index_key, std::numeric_limits<std::uint32_t>::max()});
  }

  std::optional<Header> header;
  if (recv_header_key) {
    header = open_header(ad, *recv_header_key, message.header);
    if (header && header->n < recv_n) return error::Error::replayed();
  }
  if (!header) {
    QM_TRY_ASSIGN(header, ratchet_step(message));
  }

  QM_TRY(skip_until(header->n));
  if (!recv_chain) return error::Error::decrypt_failed();
  const Key message_key = chain_step(*recv_chain);
  ++recv_n;
  return open_with(ad, message_key, message);
}

std::optional<Prospect> Session::prospect(const RatchetMessage& message) const {
  const auto derive = [](std::uint64_t work, std::initializer_list<std::uint32_t> gaps) {
    Prospect p;
    for (const std::uint32_t gap : gaps) {
      p.too_far = p.too_far || gap > kMaxGap;
      work += gap;
    }
    p.work = work;
    return p;
  };
  for (auto it = skipped.begin(); it != skipped.end();) {
    const std::array<std::uint8_t, 32> index_key = it->first.first;
    const Key header_key(index_key);
    if (auto header = open_header(ad, header_key, message.header)) {
      if (skipped.count(SkippedId{index_key, header->n})) return derive(kAttemptWork, {});
      if (!recv_header_key || !(*recv_header_key == header_key)) return Prospect{true};
    }
    it = skipped.upper_bound(SkippedId{index_key, std::numeric_limits<std::uint32_t>::max()});
  }
  if (recv_header_key) {
    if (auto header = open_header(ad, *recv_header_key, message.header)) {
      if (header->n < recv_n) return Prospect{true};
      return derive(kAttemptWork, {header->n - recv_n});
    }
  }
  auto header = open_header(ad, next_recv_header_key, message.header);
  if (!header) return std::nullopt;
  // The keys the old receiving chain still owes, then the new chain's up to the message.
  const std::uint32_t owed = recv_chain && header->prev_n > recv_n ? header->prev_n - recv_n : 0;
  return derive(kAttemptWork + kRatchetStepWork, {owed, header->n});
}

// The peer started a new sending chain: close the old receiving chain, derive the new one, and
// start a new own sending chain from fresh X25519 and ML-KEM keys.
error::Result<Header> Session::ratchet_step(const RatchetMessage& message) {
  std::optional<Header> h = open_header(ad, next_recv_header_key, message.header);
  if (!h) return error::Error::decrypt_failed();
  QM_TRY(skip_until(h->prev_n));
  prev_n = send_n;
  send_n = 0;
  recv_n = 0;
  send_header_key = next_send_header_key;
  recv_header_key = next_recv_header_key;
  peer_dh = h->dh_public;
  peer_kem = h->kem_public;
  if (!peer_inbox) peer_inbox = h->inbox;

  QM_TRY_ASSIGN(Key recv_kem, kem_pair.decapsulate(h->kem_ct));
  if (!h->confirm_ct.empty() && confirm_pair) {
    // Initiator: only the holder of the device key derives the responder's first chain.
    const pq::KemKeyPair pair = std::move(*confirm_pair);
    confirm_pair.reset();
    QM_TRY_ASSIGN(const Key confirmation, pair.decapsulate(h->confirm_ct));
    recv_kem = mix_confirmation(recv_kem, confirmation);
    confirmed = true;
  } else if (!confirm_secret && !confirm_ct.empty()) {
    // Responder: the peer's new chain descends from the mixed root, so it held the device key.
    confirm_ct.clear();
    confirmed = true;
  }
  QM_TRY_ASSIGN(const Key recv_dh, dh(dh_secret, h->dh_public));
  RootStep receiving = kdf_rk(root_key, recv_dh, recv_kem);
  root_key = receiving.root_key;
  recv_chain = receiving.chain_key;
  next_recv_header_key = receiving.header_key;

  dh_secret = rng::random_array<32>();
  dh_public = x25519::x25519_base(dh_secret);
  kem_pair = pq::KemKeyPair::generate();
  QM_TRY_ASSIGN(pq::Encapsulation kem, pq::encapsulate(*peer_kem));
  Key send_kem = kem.shared_secret;
  if (confirm_secret) {
    send_kem = mix_confirmation(send_kem, *confirm_secret);
    confirm_secret.reset();
  }
  kem_ct = std::move(kem.ciphertext);
  QM_TRY_ASSIGN(const Key send_dh, dh(dh_secret, h->dh_public));
  RootStep sending = kdf_rk(root_key, send_dh, send_kem);
  root_key = sending.root_key;
  send_chain = sending.chain_key;
  next_send_header_key = sending.header_key;
  return std::move(*h);
}

}  // namespace qm::ratchet
