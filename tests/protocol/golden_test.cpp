// The wire format and every derivation label, pinned by a golden transcript: two identities, a
// prekey bundle and a fallback bundle, the initial message, three ratchet messages across a chain
// change and the envelopes, made by the code under a fixed clock and random source. The expected
// bytes are derived here, step by step, from the primitives themselves (libsodium's X25519,
// Ed25519, SHA-256, HMAC-SHA-256 and XChaCha20-Poly1305, ML-KEM-768 and ML-DSA-65) with every label
// written out, and the record encoding written by hand: nothing of the code under test enters
// the expected side, so a changed label, field order, info string or nonce offset fails here.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pqc/mldsa65.hpp"
#include "pqc/mlkem768.hpp"
#include "protocol/encoding.hpp"
#include "protocol/handshake.hpp"
#include "protocol/identity.hpp"
#include "protocol/prekey.hpp"
#include "protocol/ratchet.hpp"
#include "protocol/wire.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/result.hpp"

namespace {

using qm::Bytes;
using qm::ByteView;
namespace mlkem = qm::pqc::mlkem768;
namespace mldsa = qm::pqc::mldsa65;

constexpr std::int64_t kMillis = 1700000000123;
constexpr std::uint64_t kCreated = 1700000000;

// ---- the primitives, and nothing else ------------------------------------------------------

const std::uint8_t* ptr(ByteView b) {
  static const std::uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes range(ByteView b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

Bytes sha256(std::initializer_list<ByteView> parts) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (ByteView p : parts) crypto_hash_sha256_update(&st, ptr(p), p.size());
  Bytes out(32);
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Bytes hmac(ByteView key, std::initializer_list<ByteView> parts) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, ptr(key), key.size());
  for (ByteView p : parts) crypto_auth_hmacsha256_update(&st, ptr(p), p.size());
  Bytes out(32);
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// HKDF-Expand and HKDF of RFC 5869 on HMAC-SHA-256.
Bytes expand(ByteView prk, ByteView info, std::size_t n) {
  Bytes okm, t;
  for (std::uint8_t i = 1; okm.size() < n; ++i) {
    const std::uint8_t counter[1] = {i};
    t = hmac(prk, {t, info, counter});
    okm.insert(okm.end(), t.begin(), t.end());
  }
  okm.resize(n);
  return okm;
}
Bytes hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t n = 32) {
  return expand(hmac(salt, {ikm}), info, n);
}

Bytes x25519(ByteView secret, ByteView peer) {
  Bytes out(32);
  EXPECT_EQ(crypto_scalarmult(out.data(), secret.data(), peer.data()), 0);
  return out;
}
Bytes x25519_base(ByteView secret) {
  Bytes out(32);
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

struct Ed25519 {
  Bytes pk = Bytes(32), sk = Bytes(64);
};
Ed25519 ed25519(ByteView seed) {
  Ed25519 k;
  crypto_sign_seed_keypair(k.pk.data(), k.sk.data(), seed.data());
  return k;
}
Bytes ed25519_sign(const Ed25519& k, ByteView m) {
  Bytes sig(64);
  crypto_sign_detached(sig.data(), nullptr, ptr(m), m.size(), k.sk.data());
  return sig;
}

struct MlDsa {
  Bytes pk = Bytes(mldsa::kPublicKeyBytes), sk = Bytes(mldsa::kSecretKeyBytes);
};
MlDsa ml_dsa(ByteView seed) {
  MlDsa k;
  mldsa::keygen(seed.data(), k.pk.data(), k.sk.data());
  return k;
}
// Hedged ML-DSA-65 with an empty context.
Bytes ml_dsa_sign(const MlDsa& k, ByteView m, ByteView rnd) {
  Bytes sig(mldsa::kSignatureBytes);
  EXPECT_TRUE(mldsa::sign(k.sk.data(), ptr(m), m.size(), nullptr, 0, rnd.data(), sig.data()));
  return sig;
}

struct MlKem {
  Bytes ek = Bytes(mlkem::kEncapsKeyBytes), dk = Bytes(mlkem::kDecapsKeyBytes);
};
MlKem ml_kem(ByteView seed) {
  MlKem k;
  mlkem::keygen(seed.data(), k.ek.data(), k.dk.data());
  return k;
}
struct Encapsulation {
  Bytes ct = Bytes(mlkem::kCiphertextBytes), ss = Bytes(32);
};
Encapsulation encaps(ByteView ek, ByteView m) {
  Encapsulation e;
  EXPECT_TRUE(mlkem::encaps(ek.data(), m.data(), e.ct.data(), e.ss.data()));
  return e;
}
Bytes decaps(const MlKem& k, ByteView ct) {
  Bytes ss(32);
  mlkem::decaps(k.dk.data(), ct.data(), ss.data());
  return ss;
}

Bytes xchacha(ByteView key, ByteView nonce, ByteView plain, ByteView ad) {
  Bytes out(plain.size() + 16);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &n, ptr(plain), plain.size(), ptr(ad),
                                             ad.size(), nullptr, nonce.data(), key.data());
  return out;
}
// Sealing with key and nonce from HKDF-Expand(key, info, 56): bytes 0-31 and 32-55.
Bytes seal(ByteView key, ByteView info, ByteView plain, ByteView ad) {
  const Bytes okm = expand(key, info, 56);
  return xchacha(range(okm, 0, 32), range(okm, 32, 24), plain, ad);
}
// Sealing under the key itself; the nonce leads.
Bytes seal_rnd(ByteView key, ByteView nonce, ByteView plain, ByteView ad) {
  return cat({nonce, xchacha(key, nonce, plain, ad)});
}

// The data, 0x80, zeros up to the first size class that fits and is at least the minimum.
Bytes pad(ByteView data, std::size_t minimum) {
  std::size_t size = 0;
  for (std::size_t s : {256, 1024, 2048, 4096, 16384, 65536}) {
    if (data.size() < s && minimum <= s) {
      size = s;
      break;
    }
  }
  if (size == 0) size = (data.size() / 65536 + 1) * 65536;
  Bytes out = cat({data, Bytes{0x80}});
  out.resize(size, 0);
  return out;
}

Bytes be16(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}
Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// ---- the record encoding, by hand ----------------------------------------------------------

Bytes varint(std::uint64_t v) {
  Bytes out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v & 0x7F) | 0x80);
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
Bytes counted(ByteView b) {  // a byte string
  return cat({varint(b.size()), b});
}
const Bytes kAbsent = {0x00};
const Bytes kFalse = {0x00};
const Bytes kTrue = {0x01};
Bytes present(ByteView value) {
  return cat({Bytes{0x01}, value});
}

// ---- the run of the code under test --------------------------------------------------------

struct Produced {
  std::vector<Bytes> draws;  // every random draw, in order
  Bytes alice_pair, bob_pair, alice_public, bob_public;
  qm::identity::Fingerprint alice_fp{}, bob_fp{};
  std::string alice_id, alice_short_id, safety_number;
  Bytes prekeys, bundle, fallback;
  Bytes initial, alice_session, bob_session;
  Bytes first_plain;
  Bytes m1, m2, m3;
  Bytes m1_plain, m2_plain, m3_plain;
  bool alice_confirmed = false, bob_confirmed_after_m2 = true, bob_confirmed = false;
  std::optional<qm::ratchet::PublicKey> alice_peer_inbox;
  Bytes initial_envelope, m3_envelope;
};

template <class T>
Bytes secret_record(const T& v) {
  const auto e = qm::encoding::encode_secret(v);
  return Bytes(e.begin(), e.end());
}
Bytes plain(const qm::secret::Bytes& s) {
  return Bytes(s.begin(), s.end());
}

Produced run_the_code() {
  namespace identity = qm::identity;
  using qm::test::take;
  Produced r;
  const qm::test::ScopedClock clock(kMillis);
  qm::test::FixedRandom random;

  const auto alice = identity::IdentityKeyPair::generate();
  const auto bob = identity::IdentityKeyPair::generate();
  r.alice_pair = secret_record(alice);
  r.bob_pair = secret_record(bob);
  r.alice_public = qm::encoding::encode(alice.public_identity);
  r.bob_public = qm::encoding::encode(bob.public_identity);
  r.alice_fp = alice.public_identity.fingerprint();
  r.bob_fp = bob.public_identity.fingerprint();
  r.alice_id = alice.public_identity.contact_id();
  r.alice_short_id = alice.public_identity.short_id();
  r.safety_number = identity::safety_number(bob.public_identity, alice.public_identity);

  auto prekeys = qm::prekey::PrekeySecrets::generate(1);
  const std::uint32_t one_time = prekeys.new_one_time();
  const auto bundle = prekeys.bundle(bob, prekeys.created, one_time);
  const auto fallback = prekeys.bundle(bob, prekeys.created, std::nullopt);
  r.prekeys = secret_record(prekeys);
  r.bundle = bundle.to_bytes();
  r.fallback = fallback.to_bytes();

  auto initiated = take(qm::handshake::initiate(alice, bundle, str("first")));
  r.initial = qm::encoding::encode(initiated.message);
  r.alice_session = secret_record(initiated.session);
  auto responded = take(qm::handshake::respond(bob, prekeys, initiated.message));
  r.bob_session = secret_record(responded.session);
  r.first_plain = plain(responded.plaintext);

  qm::ratchet::Session& a = initiated.session;
  qm::ratchet::Session& b = responded.session;
  const auto m1 = take(a.encrypt(str("second")));
  r.m1 = qm::encoding::encode(m1);
  r.m1_plain = plain(take(b.decrypt(m1)));
  const auto m2 = take(b.encrypt(str("reply")));
  r.m2 = qm::encoding::encode(m2);
  r.bob_confirmed_after_m2 = b.confirmed;
  r.m2_plain = plain(take(a.decrypt(m2)));
  r.alice_confirmed = a.confirmed;
  r.alice_peer_inbox = a.peer_inbox;
  const auto m3 = take(a.encrypt(str("after the chain change")));
  r.m3 = qm::encoding::encode(m3);
  r.m3_plain = plain(take(b.decrypt(m3)));
  r.bob_confirmed = b.confirmed;

  r.initial_envelope = qm::wire::Envelope{initiated.message}.encode();
  r.m3_envelope = qm::wire::Envelope{m3}.encode();
  r.draws = random.draws();
  return r;
}

// ---- the expected transcript, derived from the random draws --------------------------------

// The run's random draws, taken in the order the protocol draws them.
class Draws {
 public:
  explicit Draws(const std::vector<Bytes>& all) : all_(all) {}
  Bytes next(std::size_t n) {
    if (at_ >= all_.size()) {
      ADD_FAILURE() << "the code drew fewer random values than the protocol does";
      return Bytes(n, 0);
    }
    const Bytes& d = all_[at_++];
    EXPECT_EQ(d.size(), n) << "random draw " << at_ - 1 << " is not of the size the protocol draws";
    Bytes out = d;
    out.resize(n, 0);
    return out;
  }
  std::size_t left() const { return all_.size() - at_; }

 private:
  const std::vector<Bytes>& all_;
  std::size_t at_ = 0;
};

// A hybrid signing key pair: an Ed25519 seed, then an ML-DSA-65 seed.
struct Signing {
  Bytes ed_seed, ml_seed;
  Ed25519 ed;
  MlDsa ml;

  explicit Signing(Draws& d)
      : ed_seed(d.next(32)), ml_seed(d.next(32)), ed(ed25519(ed_seed)), ml(ml_dsa(ml_seed)) {}
  Bytes public_record() const { return cat({ed.pk, counted(ml.pk)}); }
  Bytes pair_record() const { return cat({ed_seed, ml_seed, public_record()}); }
  // The signature record over "Quenmarrow-v2:sig:" || be16(|context|) || context || message; the
  // ML-DSA half draws its randomness first.
  Bytes sign(std::string_view context, ByteView message, Draws& d) const {
    const Bytes m = cat({str("Quenmarrow-v2:sig:"), be16(context.size()), str(context), message});
    const Bytes rnd = d.next(32);
    const Bytes ml_sig = ml_dsa_sign(ml, m, rnd);
    return cat({counted(ed25519_sign(ed, m)), counted(ml_sig)});
  }
};

Bytes kem_pair_record(ByteView seed, const MlKem& k) {
  return cat({counted(seed), counted(k.ek)});
}

struct Identity {
  Signing identity_key;
  Bytes x25519_secret, kem_seed;
  MlKem kem;
  Signing device;
  Bytes device_id, x25519_public, tbs, certificate, inbox_seed, inbox_public;
  Bytes public_record, pair_record, fingerprint;

  explicit Identity(Draws& d)
      : identity_key(d),
        x25519_secret(d.next(32)),
        kem_seed(d.next(64)),
        kem(ml_kem(kem_seed)),
        device(d),
        device_id(d.next(16)) {
    x25519_public = x25519_base(x25519_secret);
    tbs = cat({identity_key.public_record(), device_id, x25519_public, counted(kem.ek),
               device.public_record(), varint(kCreated)});
    certificate = identity_key.sign("device-cert", tbs, d);
    inbox_seed = d.next(32);
    inbox_public = ed25519(inbox_seed).pk;
    public_record = cat({tbs, certificate});
    pair_record =
        cat({present(identity_key.pair_record()), x25519_secret, kem_pair_record(kem_seed, kem),
             device.pair_record(), inbox_seed, public_record});
    fingerprint = sha256(
        {str("Quenmarrow-v2:FP"), identity_key.ed.pk, Bytes{0x07, 0xA0}, identity_key.ml.pk});
  }
};

struct Prekey {
  std::uint32_t id;
  Bytes secret, kem_seed;
  MlKem kem;
  Bytes public_key;

  Prekey(std::uint32_t id_, Draws& d)
      : id(id_), secret(d.next(32)), kem_seed(d.next(64)), kem(ml_kem(kem_seed)) {
    public_key = x25519_base(secret);
  }
  Bytes record() const { return cat({varint(id), secret, kem_pair_record(kem_seed, kem)}); }
};

std::uint32_t big_endian(ByteView b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The root step: HKDF-Extract(salt root key, X25519 result || ML-KEM secret), then 96 bytes of
// HKDF-Expand with "Quenmarrow-Root-v2": root key, chain key, header key.
struct Root {
  Bytes root, chain, header;
};
Root root_step(ByteView root_key, ByteView dh, ByteView kem_secret) {
  const Bytes okm = expand(hmac(root_key, {dh, kem_secret}), str("Quenmarrow-Root-v2"), 96);
  return {range(okm, 0, 32), range(okm, 32, 32), range(okm, 64, 32)};
}

// One chain step: the message key, and the chain key moves on.
Bytes chain_step(Bytes& chain) {
  Bytes message_key = expand(chain, str("Quenmarrow-Chain-v1:msg"), 32);
  chain = expand(chain, str("Quenmarrow-Chain-v1:next"), 32);
  return message_key;
}

// A ratchet message record: the header sealed under the header key with a drawn nonce, then the
// padded body sealed under the message key over ad || sealed header.
Bytes ratchet_message(ByteView header, ByteView header_key, ByteView message_key, ByteView ad,
                      std::string_view text, Draws& d) {
  const Bytes sealed_header = seal_rnd(header_key, d.next(24), header, ad);
  const Bytes body =
      seal(message_key, str("Quenmarrow-Msg-v1"), pad(str(text), 0), cat({ad, sealed_header}));
  return cat({counted(sealed_header), counted(body)});
}

struct Expected {
  Bytes alice_pair, bob_pair, alice_public, bob_public, alice_fp, bob_fp;
  std::string alice_id, alice_short_id, safety_number;
  Bytes prekeys, bundle, fallback;
  Bytes initial, alice_session, bob_session;
  Bytes m1, m2, m3;
  Bytes bob_inbox;
  Bytes initial_envelope, m3_envelope;
  std::size_t draws_left = 0;
};

std::string hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t x : b) {
    out += digits[x >> 4];
    out += digits[x & 15];
  }
  return out;
}

std::string safety_number(ByteView a, ByteView b) {
  const bool a_first = !std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
  const Bytes h1 = sha256({str("Quenmarrow-v2:safety"), a_first ? a : b, a_first ? b : a});
  const Bytes h = cat({h1, sha256({str("Quenmarrow-v2:safety-2"), h1})});
  std::string out;
  for (std::size_t g = 0; g < 12; ++g) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 5; ++i) v = v << 8 | h[g * 5 + i];
    const std::string digits = std::to_string(v % 100000);
    out += (g ? " " : "") + std::string(5 - digits.size(), '0') + digits;
  }
  return out;
}

Expected derive(const std::vector<Bytes>& draws) {
  Expected e;
  Draws d(draws);

  // Identities: identity key, device X25519 secret, device KEM seed, device signing key, device
  // id, the certificate's ML-DSA randomness, the inbox seed.
  const Identity alice(d), bob(d);
  e.alice_pair = alice.pair_record;
  e.bob_pair = bob.pair_record;
  e.alice_public = alice.public_record;
  e.bob_public = bob.public_record;
  e.alice_fp = alice.fingerprint;
  e.bob_fp = bob.fingerprint;
  e.alice_id = hex(alice.fingerprint);
  e.alice_short_id = e.alice_id.substr(0, 4) + " " + e.alice_id.substr(4, 4) + " " +
                     e.alice_id.substr(8, 4) + " " + e.alice_id.substr(12, 4);
  e.safety_number = safety_number(bob.fingerprint, alice.fingerprint);

  // Bob's prekeys: the signed prekey (id 1), the bundle inbox seed, one one-time prekey whose id
  // is four drawn bytes read big endian.
  const Prekey spk(1, d);
  const Bytes bundle_inbox_seed = d.next(32);
  const Bytes bundle_inbox = ed25519(bundle_inbox_seed).pk;
  const std::uint32_t otk_id = big_endian(d.next(4));
  const Prekey otk(otk_id, d);
  e.prekeys = cat({varint(1), spk.secret, kem_pair_record(spk.kem_seed, spk.kem), bundle_inbox_seed,
                   varint(1), otk.record(), kAbsent, varint(kCreated)});
  const Bytes bundle_head = cat({bob.public_record, varint(1), spk.public_key, counted(spk.kem.ek),
                                 bundle_inbox, varint(kCreated)});
  const Bytes tbs =
      cat({bundle_head, present(cat({varint(otk.id), otk.public_key, counted(otk.kem.ek)}))});
  e.bundle = cat({tbs, bob.device.sign("prekey-bundle", tbs, d)});
  const Bytes fallback_tbs = cat({bundle_head, kAbsent});
  e.fallback = cat({fallback_tbs, bob.device.sign("prekey-bundle", fallback_tbs, d)});

  // The handshake, on Alice's side.
  const Bytes ek = d.next(32);
  const Bytes ephemeral = x25519_base(ek);
  const Bytes dh1 = x25519(alice.x25519_secret, spk.public_key);
  const Bytes dh2 = x25519(ek, bob.x25519_public);
  const Bytes dh3 = x25519(ek, spk.public_key);
  const Bytes dh4 = x25519(ek, otk.public_key);
  const Encapsulation to_prekey = encaps(otk.kem.ek, d.next(32));
  const Encapsulation to_device = encaps(bob.kem.ek, d.next(32));
  const Bytes th0 = sha256({str("Quenmarrow-v2:PQXDH"), Bytes{0x02}, bob.fingerprint, bob.device_id,
                            sha256({bob.kem.ek}), be32(1), spk.public_key, sha256({otk.kem.ek}),
                            Bytes{0x01}, be32(otk.id), otk.public_key, ephemeral,
                            sha256({to_prekey.ct}), sha256({to_device.ct})});
  const Bytes th = sha256({th0, alice.fingerprint, alice.device_id});
  const Bytes sk = hkdf(th, cat({Bytes(32, 0xFF), dh1, dh2, dh3, dh4, to_prekey.ss, to_device.ss}),
                        str("Quenmarrow-v2:PQXDH:sk"));
  const Bytes seal_key =
      hkdf(th0, cat({dh3, to_prekey.ss, to_device.ss}), str("Quenmarrow-v2:PQXDH:seal"));
  const Bytes ad = cat({alice.fingerprint, alice.device_id, bob.fingerprint, bob.device_id});

  // Alice's ratchet starts from Bob's signed prekey.
  const Bytes a_dh = d.next(32);
  const Bytes a_dh_public = x25519_base(a_dh);
  const Bytes a_kem_seed = d.next(64);
  const MlKem a_kem = ml_kem(a_kem_seed);
  const Encapsulation a_to_spk = encaps(spk.kem.ek, d.next(32));
  const Root first = root_step(sk, x25519(a_dh, spk.public_key), a_to_spk.ss);
  const Bytes header_a = expand(sk, str("Quenmarrow-HeaderKey-v1:a"), 32);
  const Bytes header_b = expand(sk, str("Quenmarrow-HeaderKey-v1:b"), 32);
  Bytes a_chain = first.chain;

  // The first message, inside the sealed introduction.
  auto alice_header = [&](std::uint32_t n) {
    return cat({a_dh_public, counted(a_kem.ek), counted(a_to_spk.ct), counted({}), kAbsent,
                varint(0), varint(n)});
  };
  const Bytes m0 = ratchet_message(alice_header(0), header_a, chain_step(a_chain), ad, "first", d);
  const Bytes intro = cat({alice.public_record, alice.inbox_public, m0});
  const Bytes sealed_intro = seal(seal_key, str("Quenmarrow-v2:PQXDH"), intro, th0);
  e.initial = cat({Bytes{0x02}, varint(1), present(varint(otk.id)), ephemeral,
                   counted(to_prekey.ct), counted(to_device.ct), counted(sealed_intro)});
  e.alice_session = cat({counted(ad),
                         first.root,
                         a_dh,
                         a_dh_public,
                         present(spk.public_key),
                         kem_pair_record(a_kem_seed, a_kem),
                         present(counted(spk.kem.ek)),
                         counted(a_to_spk.ct),
                         present(a_chain),
                         kAbsent,
                         present(header_a),
                         kAbsent,
                         first.header,
                         header_b,
                         varint(1),
                         varint(0),
                         varint(0),
                         varint(0),
                         varint(0),
                         kAbsent,
                         present(bundle_inbox),
                         kAbsent,
                         kTrue,
                         kFalse,
                         counted({}),
                         kAbsent,
                         present(kem_pair_record(alice.kem_seed, alice.kem)),
                         kFalse});

  // Bob answers: the confirmation encapsulation to Alice's device key, then the ratchet step
  // that the first message triggers.
  const Encapsulation confirm = encaps(alice.kem.ek, d.next(32));
  const Root b_receiving =
      root_step(sk, x25519(spk.secret, a_dh_public), decaps(spk.kem, a_to_spk.ct));
  const Bytes b_dh = d.next(32);
  const Bytes b_dh_public = x25519_base(b_dh);
  const Bytes b_kem_seed = d.next(64);
  const MlKem b_kem = ml_kem(b_kem_seed);
  const Encapsulation b_to_alice = encaps(a_kem.ek, d.next(32));
  const Bytes b_mixed = hkdf(b_to_alice.ss, confirm.ss, str("Quenmarrow-v2:confirm"));
  const Root b_sending = root_step(b_receiving.root, x25519(b_dh, a_dh_public), b_mixed);
  Bytes b_recv_chain = b_receiving.chain;
  chain_step(b_recv_chain);  // the first message's key
  Bytes b_chain = b_sending.chain;
  e.bob_session = cat({counted(ad),
                       b_sending.root,
                       b_dh,
                       b_dh_public,
                       present(a_dh_public),
                       kem_pair_record(b_kem_seed, b_kem),
                       present(counted(a_kem.ek)),
                       counted(b_to_alice.ct),
                       present(b_chain),
                       present(b_recv_chain),
                       present(header_b),
                       present(header_a),
                       b_sending.header,
                       b_receiving.header,
                       varint(0),
                       varint(1),
                       varint(0),
                       varint(0),
                       varint(0),
                       present(alice.inbox_public),
                       kAbsent,
                       present(bob.inbox_public),
                       kFalse,
                       kTrue,
                       counted(confirm.ct),
                       kAbsent,
                       kAbsent,
                       kFalse});
  e.bob_inbox = bob.inbox_public;

  // Alice's second message, the next in her first chain.
  e.m1 = ratchet_message(alice_header(1), header_a, chain_step(a_chain), ad, "second", d);

  // Bob's reply opens his first chain: it carries the confirmation ciphertext and his inbox key.
  const Bytes bob_header =
      cat({b_dh_public, counted(b_kem.ek), counted(b_to_alice.ct), counted(confirm.ct),
           present(bob.inbox_public), varint(0), varint(0)});
  e.m2 = ratchet_message(bob_header, header_b, chain_step(b_chain), ad, "reply", d);

  // Alice's ratchet step on the reply: her receiving side mixes the confirmation secret she
  // decapsulates with her device key, then a new sending chain from fresh keys.
  const Bytes a_mixed = hkdf(decaps(a_kem, b_to_alice.ct), decaps(alice.kem, confirm.ct),
                             str("Quenmarrow-v2:confirm"));
  const Root a_receiving = root_step(first.root, x25519(a_dh, b_dh_public), a_mixed);
  const Bytes a_dh2 = d.next(32);
  const Bytes a_kem2_seed = d.next(64);
  const MlKem a_kem2 = ml_kem(a_kem2_seed);
  const Encapsulation a_to_bob = encaps(b_kem.ek, d.next(32));
  const Root a_sending = root_step(a_receiving.root, x25519(a_dh2, b_dh_public), a_to_bob.ss);
  Bytes a_chain2 = a_sending.chain;

  // Her next message: a new chain, under the header key of her first root step, after 2 messages.
  const Bytes alice_header2 = cat({x25519_base(a_dh2), counted(a_kem2.ek), counted(a_to_bob.ct),
                                   counted({}), kAbsent, varint(2), varint(0)});
  e.m3 = ratchet_message(alice_header2, first.header, chain_step(a_chain2), ad,
                         "after the chain change", d);

  // Bob's ratchet step on it draws new keys of his own.
  d.next(32);
  d.next(64);
  d.next(32);

  // Envelopes: suite 2, the variant index, the record, padded to at least 16384 bytes.
  e.initial_envelope = pad(cat({varint(2), varint(0), e.initial}), 16384);
  e.m3_envelope = pad(cat({varint(2), varint(1), e.m3}), 16384);
  e.draws_left = d.left();
  return e;
}

// ---- the comparison ------------------------------------------------------------------------

// Equal bytes, or where they part.
::testing::AssertionResult same(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto at = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
      actual.begin());
  auto around = [&](const Bytes& b) {
    return hex(range(b, at, std::min<std::size_t>(16, b.size() - at)));
  };
  return ::testing::AssertionFailure() << "lengths " << actual.size() << " and " << expected.size()
                                       << ", first difference at byte " << at << ": code "
                                       << around(actual) << ", expected " << around(expected);
}

// The code runs once for all the tests below; a run that fails (an error where the transcript
// has none) fails each of them with its text.
class Golden : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      run_ = new Produced(run_the_code());
      expected_ = new Expected(derive(run_->draws));
    } catch (const std::exception& e) {
      failure_ = e.what();
    } catch (const qm::error::Fatal& f) {
      failure_ = f.message();
    }
  }
  static void TearDownTestSuite() {
    delete run_;
    delete expected_;
    run_ = nullptr;
    expected_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(run_ && expected_) << "the transcript stopped: " << failure_;
  }
  static const Produced& run() { return *run_; }
  static const Expected& expected() { return *expected_; }

 private:
  static Produced* run_;
  static Expected* expected_;
  static std::string failure_;
};
Produced* Golden::run_;
Expected* Golden::expected_;
std::string Golden::failure_;

TEST(GoldenPrimitives, HkdfIsRfc5869) {
  // RFC 5869 A.1, so that the expected side rests on a checked HKDF.
  const Bytes ikm(22, 0x0b);
  const Bytes salt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const Bytes info = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
  EXPECT_EQ(hex(hkdf(salt, ikm, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST_F(Golden, TheCodeDrawsWhatTheProtocolDraws) {
  EXPECT_EQ(expected().draws_left, 0u);
}

TEST_F(Golden, IdentitiesFingerprintsAndSafetyNumber) {
  EXPECT_TRUE(same(run().alice_pair, expected().alice_pair));
  EXPECT_TRUE(same(run().bob_pair, expected().bob_pair));
  EXPECT_TRUE(same(run().alice_public, expected().alice_public));
  EXPECT_TRUE(same(run().bob_public, expected().bob_public));
  EXPECT_TRUE(same(Bytes(run().alice_fp.begin(), run().alice_fp.end()), expected().alice_fp));
  EXPECT_TRUE(same(Bytes(run().bob_fp.begin(), run().bob_fp.end()), expected().bob_fp));
  EXPECT_EQ(run().alice_id, expected().alice_id);
  EXPECT_EQ(run().alice_short_id, expected().alice_short_id);
  EXPECT_EQ(run().safety_number, expected().safety_number);
}

TEST_F(Golden, PrekeysAndBundles) {
  EXPECT_TRUE(same(run().prekeys, expected().prekeys));
  EXPECT_TRUE(same(run().bundle, expected().bundle));
  EXPECT_TRUE(same(run().fallback, expected().fallback));
  // Bundles made outside the code verify in it.
  EXPECT_TRUE(qm::prekey::PrekeyBundle::from_bytes(expected().bundle).ok());
  EXPECT_TRUE(qm::prekey::PrekeyBundle::from_bytes(expected().fallback).ok());
}

TEST_F(Golden, InitialMessageAndBothSessions) {
  EXPECT_TRUE(same(run().initial, expected().initial));
  EXPECT_TRUE(same(run().alice_session, expected().alice_session));
  EXPECT_TRUE(same(run().bob_session, expected().bob_session));
  EXPECT_EQ(run().first_plain, str("first"));
}

TEST_F(Golden, RatchetMessagesAcrossAChainChange) {
  EXPECT_TRUE(same(run().m1, expected().m1));
  EXPECT_TRUE(same(run().m2, expected().m2));
  EXPECT_TRUE(same(run().m3, expected().m3));
  EXPECT_EQ(run().m1_plain, str("second"));
  EXPECT_EQ(run().m2_plain, str("reply"));
  EXPECT_EQ(run().m3_plain, str("after the chain change"));
  // Alice is confirmed by Bob's first chain and learns his inbox from it; Bob only by her next.
  EXPECT_TRUE(run().alice_confirmed);
  ASSERT_TRUE(run().alice_peer_inbox.has_value());
  EXPECT_TRUE(same(Bytes(run().alice_peer_inbox->begin(), run().alice_peer_inbox->end()),
                   expected().bob_inbox));
  EXPECT_FALSE(run().bob_confirmed_after_m2);
  EXPECT_TRUE(run().bob_confirmed);
}

TEST_F(Golden, Envelopes) {
  EXPECT_TRUE(same(run().initial_envelope, expected().initial_envelope));
  EXPECT_TRUE(same(run().m3_envelope, expected().m3_envelope));
  // And envelopes made outside the code read back to the same records.
  auto initial = qm::wire::Envelope::decode(expected().initial_envelope);
  ASSERT_TRUE(initial.ok());
  EXPECT_TRUE(same(qm::encoding::encode(std::get<qm::handshake::InitialMessage>(initial->message)),
                   expected().initial));
  auto m3 = qm::wire::Envelope::decode(expected().m3_envelope);
  ASSERT_TRUE(m3.ok());
  EXPECT_TRUE(same(qm::encoding::encode(std::get<qm::ratchet::RatchetMessage>(m3->message)),
                   expected().m3));
}

}  // namespace
