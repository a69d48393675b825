/*
 * Derives the same session key on both sides of a first contact and carries the initiator's
 * identity under encryption. initiate runs the key agreements against a bundle, hashes the public
 * values with th0, seals its identity and first ratchet message under seal_key, and seeds a
 * ratchet session from session_key. open_initial mirrors this in two stages: it rebuilds th0 and
 * the seal key without knowing the sender, opens the introduction, then uses the sender's keys for
 * the rest. respond wraps it and consumes the one-time prekey afterwards. Both sides must feed
 * identical values in identical order, or the introduction does not open.
 */
#include "protocol/handshake.hpp"

#include "protocol/kdf.hpp"
#include "protocol/rng.hpp"

namespace qm::handshake {

namespace {

// Serves both as the prefix of the transcript hash and as the info and key-derivation label of the
// sealed introduction, so a change here alters both.
constexpr std::string_view kLabel = "Quenmarrow-v2:PQXDH";
// Separate info strings keep the session key and the seal key independent, though both come from
// overlapping agreements.
constexpr std::string_view kSessionKeyInfo = "Quenmarrow-v2:PQXDH:sk";
constexpr std::string_view kSealKeyInfo = "Quenmarrow-v2:PQXDH:seal";

// Fixed-width, most significant byte first, so both sides hash the same bytes on any platform: 258
// becomes 00 00 01 02.
std::array<std::uint8_t, 4> be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// th = H(th0 || fp(initiator) || devid(initiator)).
kdf::Digest transcript_with(const kdf::Digest& th0, const identity::PublicIdentity& initiator) {
  // The fingerprint covers only the identity key, so the device id is added to tell two devices of
  // one identity apart.
  const auto fp = initiator.fingerprint();
  return kdf::sha256({th0, fp, initiator.device_id});
}

}  // namespace

// Variable-length values enter as 32-byte hashes and the rest have fixed widths, so the pieces
// need no separators. With a one-time prekey the input is 301 bytes, without one 265; the flag
// byte marks which layout follows.
kdf::Digest th0(const Transcript& t) {
  const auto fp = t.responder.fingerprint();
  const auto device_kem_hash = kdf::sha256(t.responder.device_kem);
  const auto used_kem_hash = kdf::sha256(t.used_kem_public);
  const auto spk_id = be32(t.signed_id);
  const std::uint8_t version = kVersion;
  const std::uint8_t has_one_time = t.one_time ? 1 : 0;
  // Declared outside the branch because otk_id_view points into it until the final hash. Without a
  // one-time prekey both views stay empty and add no bytes.
  std::array<std::uint8_t, 4> otk_id{};
  ByteView otk_id_view, otk_public_view;
  if (t.one_time) {
    otk_id = be32(t.one_time->first);
    otk_id_view = otk_id;
    otk_public_view = t.one_time->second;
  }
  const auto prekey_ct_hash = kdf::sha256(t.prekey_ct);
  const auto device_ct_hash = kdf::sha256(t.device_ct);
  return kdf::sha256({as_bytes(kLabel), ByteView(&version, 1), fp, t.responder.device_id,
                      device_kem_hash, spk_id, t.signed_public, used_kem_hash,
                      ByteView(&has_one_time, 1), otk_id_view, otk_public_view, t.ephemeral,
                      prekey_ct_hash, device_ct_hash});
}

secret::Array<32> session_key(const kdf::Digest& th, const secret::Array<32>& dh1,
                              const secret::Array<32>& dh2, const secret::Array<32>& dh3,
                              const std::optional<secret::Array<32>>& dh4,
                              const pq::SharedSecret& ss1, const pq::SharedSecret& ss2) {
  // Starts with 32 bytes of 0xff, followed by the agreements in a fixed order. With dh4 the total
  // is 7 * 32 = 224 bytes, without it 192.
  secret::Bytes ikm(32, 0xff);
  // Reserving the largest size up front means no insert has to move the key material to a new
  // buffer.
  ikm.reserve(224);
  for (const secret::Array<32>* part : {&dh1, &dh2, &dh3})
    ikm.insert(ikm.end(), part->begin(), part->end());
  if (dh4) ikm.insert(ikm.end(), dh4->begin(), dh4->end());
  ikm.insert(ikm.end(), ss1.begin(), ss1.end());
  ikm.insert(ikm.end(), ss2.begin(), ss2.end());
  // The transcript hash is the salt, so two sides that disagree on any hashed public value get
  // different session keys.
  return kdf::hkdf(th, ikm, as_bytes(kSessionKeyInfo));
}

secret::Array<32> seal_key(const kdf::Digest& th0, const secret::Array<32>& dh3,
                           const pq::SharedSecret& ss1, const pq::SharedSecret& ss2) {
  // Exactly three 32-byte parts at offsets 0, 32 and 64. dh1 cannot be among them, since the
  // responder needs the sender's device key to compute it.
  secret::Array<96> ikm;
  std::copy(dh3.begin(), dh3.end(), ikm.begin());
  std::copy(ss1.begin(), ss1.end(), ikm.begin() + 32);
  std::copy(ss2.begin(), ss2.end(), ikm.begin() + 64);
  return kdf::hkdf(th0, ikm, as_bytes(kSealKeyInfo));
}

Bytes associated_data(const identity::PublicIdentity& initiator,
                      const identity::PublicIdentity& responder) {
  const auto fa = initiator.fingerprint(), fb = responder.fingerprint();
  // The initiator always comes first, whoever calls: initiate passes itself first and open_initial
  // passes the sender first, so both ratchets get equal bytes.
  return concat({fa, initiator.device_id, fb, responder.device_id});
}

error::Result<Initiated> initiate(const identity::IdentityKeyPair& own,
                                  const prekey::PrekeyBundle& bundle, ByteView payload) {
  // Runs before any key in the bundle is used, so a bundle that fails leaves no work done.
  QM_TRY(bundle.verify());
  const identity::PublicIdentity& peer = bundle.identity;

  // One fresh ephemeral secret serves dh2, dh3 and dh4. Its public half travels in the message.
  const auto ek = rng::random_array<32>();
  const x25519::Public ephemeral = x25519::x25519_base(ek);

  // The only agreement that uses the initiator's device key; the responder repeats it from the
  // signed prekey's secret and the sender's device_x25519.
  QM_TRY_ASSIGN(const auto dh1, x25519::x25519(own.device_x25519_secret, bundle.signed_public));
  QM_TRY_ASSIGN(const auto dh2, x25519::x25519(ek, peer.device_x25519));
  QM_TRY_ASSIGN(const auto dh3, x25519::x25519(ek, bundle.signed_public));
  std::optional<secret::Array<32>> dh4;
  if (bundle.one_time) {
    QM_TRY_ASSIGN(dh4, x25519::x25519(ek, bundle.one_time->public_key));
  }

  // The one-time KEM key replaces the signed one rather than adding a third encapsulation. The
  // responder makes the same choice from one_time_id.
  const Bytes& used_kem = bundle.one_time ? bundle.one_time->kem_public : bundle.signed_kem_public;
  QM_TRY_ASSIGN(const auto prekey_enc, pq::encapsulate(used_kem));
  QM_TRY_ASSIGN(const auto device_enc, pq::encapsulate(peer.device_kem));

  std::optional<std::pair<std::uint32_t, x25519::Public>> one_time;
  if (bundle.one_time) one_time.emplace(bundle.one_time->id, bundle.one_time->public_key);
  // t0 leaves the initiator out because the responder must rebuild it before it can read who is
  // writing; th then adds the initiator for the session key.
  const auto t0 = th0({peer, bundle.signed_id, bundle.signed_public, used_kem, one_time, ephemeral,
                       prekey_enc.ciphertext, device_enc.ciphertext});
  const auto th = transcript_with(t0, own.public_identity);
  const auto sk =
      session_key(th, dh1, dh2, dh3, dh4, prekey_enc.shared_secret, device_enc.shared_secret);
  const auto intro_key = seal_key(t0, dh3, prekey_enc.shared_secret, device_enc.shared_secret);

  QM_TRY_ASSIGN(auto session,
                ratchet::Session::init_initiator(sk, bundle.signed_public, bundle.signed_kem_public,
                                                 associated_data(own.public_identity, peer)));
  // Pairs with the confirm ciphertext that open_initial encapsulates to this same device KEM key.
  session.expect_confirm(own.device_kem);
  session.bundle_inbox = bundle.inbox;
  QM_TRY_ASSIGN(auto first, session.encrypt(payload));

  const SealedIntro intro{own.public_identity, own.inbox_public(), std::move(first)};
  // The encoding names the sender in the clear, so it is held in a secret buffer until it is
  // sealed.
  const secret::Bytes encoded = encoding::encode_secret(intro);

  InitialMessage message;
  message.signed_id = bundle.signed_id;
  // Left empty without a one-time prekey, which tells the responder to skip dh4 and decapsulate
  // with the signed prekey's KEM key.
  if (bundle.one_time) message.one_time_id = bundle.one_time->id;
  message.ephemeral = ephemeral;
  message.prekey_ct = prekey_enc.ciphertext;
  message.device_ct = device_enc.ciphertext;
  // t0 is already the salt of intro_key and is also the associated data; open_initial must pass
  // the same label and digest.
  message.sealed_intro = kdf::seal(intro_key, as_bytes(kLabel), encoded, t0);
  return Initiated{std::move(session), std::move(message)};
}

error::Result<Responded> open_initial(const identity::IdentityKeyPair& own,
                                      const prekey::PrekeySecrets& prekeys,
                                      const InitialMessage& message) {
  // th0 hashes kVersion, not the version in the message, so other versions have to be refused
  // here.
  if (message.version != kVersion) return error::Error::unsupported_version(message.version);

  // The signed prekey: current, else the one kept from the last rotation.
  const secret::Array<32>* spk_secret;
  const pq::KemKeyPair* spk_kem;
  if (message.signed_id == prekeys.signed_id) {
    spk_secret = &prekeys.signed_secret;
    spk_kem = &prekeys.signed_kem;
  } else if (prekeys.previous && prekeys.previous->id == message.signed_id) {
    spk_secret = &prekeys.previous->secret;
    spk_kem = &prekeys.previous->kem;
  } else {
    return error::Error::unknown_prekey(message.signed_id);
  }
  // The transcript needs the public key the initiator saw, so it is recomputed from whichever
  // secret was selected.
  const x25519::Public spk_public = x25519::x25519_base(*spk_secret);

  const prekey::OneTimeSecret* otk = nullptr;
  if (message.one_time_id) {
    for (const auto& candidate : prekeys.one_time_secrets) {
      if (candidate.id == *message.one_time_id) {
        otk = &candidate;
        break;
      }
    }
    // An unknown id ends the handshake. Falling back to the signed prekey would be useless, as the
    // initiator has already mixed in dh4 and the one-time KEM secret.
    if (!otk) return error::Error::unknown_prekey(*message.one_time_id);
  }

  QM_TRY_ASSIGN(const auto dh3, x25519::x25519(*spk_secret, message.ephemeral));
  std::optional<secret::Array<32>> dh4;
  std::optional<std::pair<std::uint32_t, x25519::Public>> one_time;
  if (otk) {
    QM_TRY_ASSIGN(dh4, x25519::x25519(otk->secret, message.ephemeral));
    one_time.emplace(otk->id, x25519::x25519_base(otk->secret));
  }
  const pq::KemKeyPair& used_kem = otk ? otk->kem : *spk_kem;
  QM_TRY_ASSIGN(const auto ss1, used_kem.decapsulate(message.prekey_ct));
  QM_TRY_ASSIGN(const auto ss2, own.device_kem.decapsulate(message.device_ct));

  const identity::PublicIdentity& me = own.public_identity;
  const auto t0 = th0({me, message.signed_id, spk_public, used_kem.public_key, one_time,
                       message.ephemeral, message.prekey_ct, message.device_ct});
  // Lives outside the block so the plaintext survives it, while intro_key is released as soon as
  // the introduction is open.
  secret::Bytes opened;
  {
    const auto intro_key = seal_key(t0, dh3, ss1, ss2);
    QM_TRY_ASSIGN(opened, kdf::open(intro_key, as_bytes(kLabel), message.sealed_intro, t0));
  }
  QM_TRY_ASSIGN(SealedIntro intro, error::decode_exact<SealedIntro>(opened));
  // The sender's certificate is checked before its device keys enter dh1, the transcript and the
  // confirm encapsulation.
  QM_TRY(intro.sender.validate());

  QM_TRY_ASSIGN(const auto dh1, x25519::x25519(*spk_secret, intro.sender.device_x25519));
  QM_TRY_ASSIGN(const auto dh2, x25519::x25519(own.device_x25519_secret, message.ephemeral));
  const auto th = transcript_with(t0, intro.sender);
  const auto sk = session_key(th, dh1, dh2, dh3, dh4, ss1, ss2);

  ratchet::Session session = ratchet::Session::init_responder(sk, *spk_secret, *spk_kem,
                                                              associated_data(intro.sender, me));
  QM_TRY_ASSIGN(auto confirm, pq::encapsulate(intro.sender.device_kem));
  session.confirm_ct = std::move(confirm.ciphertext);
  session.confirm_secret = confirm.shared_secret;
  session.own_inbox = own.inbox_public();
  session.peer_inbox = intro.inbox;
  // Comes last because it proves that the sender derived the same session key, which requires dh1.
  // On failure the local session is dropped and the caller gets only the error.
  QM_TRY_ASSIGN(auto plaintext, session.decrypt(intro.message));
  return Responded{std::move(session), std::move(intro.sender), std::move(plaintext)};
}

error::Result<Responded> respond(const identity::IdentityKeyPair& own,
                                 prekey::PrekeySecrets& prekeys, const InitialMessage& message) {
  // An error returns from here, before prekeys is touched, so a failed message cannot use up a
  // one-time prekey.
  QM_TRY_ASSIGN(Responded responded, open_initial(own, prekeys, message));
  // Only a first message that opened may use up the one-time prekey.
  if (message.one_time_id) prekeys.consume_one_time(*message.one_time_id);
  return responded;
}

}  // namespace qm::handshake
