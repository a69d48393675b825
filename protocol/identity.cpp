/*
 * Creates, certifies and checks account identities, and turns public keys into the names and
 * digits people compare. Signatures pair Ed25519 with ML-DSA-65 over the one framing from
 * signed_message, and verification demands both. Only seeds are kept, so each signature expands
 * its secret keys again. generate fills the public fields and then signs their tbs encoding;
 * validate rebuilds that encoding and checks the certificate. Ids and safety numbers all start
 * from fingerprint.
 */
#include "protocol/identity.hpp"

#include <sodium.h>

#include <stdexcept>

#include "pqc/mldsa65.hpp"
#include "protocol/clock.hpp"
#include "protocol/kdf.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"
#include "protocol/x25519.hpp"

namespace qm::identity {

namespace mldsa = pqc::mldsa65;
// The header spells these sizes out as plain numbers. The checks stop the build if they drift from
// the libraries, which write through raw pointers and trust the buffer sizes.
static_assert(kMlDsaSeedBytes == mldsa::kSeedBytes && kMlDsaPublicBytes == mldsa::kPublicKeyBytes &&
              kMlDsaSignatureBytes == mldsa::kSignatureBytes);
static_assert(kEd25519PublicBytes == crypto_sign_PUBLICKEYBYTES &&
              kEd25519SignatureBytes == crypto_sign_BYTES &&
              kEd25519SeedBytes == crypto_sign_SEEDBYTES);

namespace {

// Each use hashes or signs under its own label, so a value computed for one purpose cannot stand
// in for another.
constexpr std::string_view kSignatureLabel = "Quenmarrow-v2:sig:";
constexpr std::string_view kFingerprintLabel = "Quenmarrow-v2:FP";
constexpr std::string_view kSafetyLabel = "Quenmarrow-v2:safety";
constexpr std::string_view kSafety2Label = "Quenmarrow-v2:safety-2";

// Keeps the low 16 bits, high byte first: 1952 becomes 07 A0. Callers make sure that larger values
// are refused or masked.
std::array<std::uint8_t, 2> be16(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

using Ed25519Secret = secret::Array<crypto_sign_SECRETKEYBYTES>;  // seed || public key
using MlDsaSecret = secret::Array<mldsa::kSecretKeyBytes>;

// The expanded Ed25519 secret of a seed; `public_key` receives the public key.
Ed25519Secret ed25519_expand(const Ed25519Seed& seed, Ed25519Public& public_key) {
  Ed25519Secret expanded;
  // The same seed gives the same pair each time, which is why storing the seed is enough.
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data());
  return expanded;
}

}  // namespace

Ed25519Public ed25519_public(const Ed25519Seed& seed) {
  Ed25519Public public_key;
  (void)ed25519_expand(seed, public_key);
  return public_key;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  // Needed only as an output for the expansion; libsodium's expanded secret already contains the
  // public key.
  Ed25519Public public_key;
  const Ed25519Secret expanded = ed25519_expand(seed, public_key);
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), expanded.data());
  return signature;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  // libsodium's verification is the strict form described in the header.
  return public_key.size() == kEd25519PublicBytes && signature.size() == kEd25519SignatureBytes &&
         crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

Bytes signed_message(std::string_view context, ByteView message) {
  if (context.size() > 0xFFFF) throw std::length_error("signing context");
  // The length prefix fixes where the context ends. Without it, context "ab" with message "c"
  // would sign the same bytes as context "a" with message "bc".
  return concat({as_bytes(kSignatureLabel), be16(context.size()), as_bytes(context), message});
}

SigningKeyPair SigningKeyPair::generate() {
  SigningKeyPair pair;
  pair.ed25519_seed = rng::random_array<kEd25519SeedBytes>();
  pair.mldsa_seed = rng::random_array<kMlDsaSeedBytes>();
  pair.public_key.ed25519 = ed25519_public(pair.ed25519_seed);
  // Keygen has to write a secret key somewhere; it is dropped here, since sign derives it again
  // from the seed.
  MlDsaSecret mldsa_secret;
  // Sized before keygen, which writes 1952 bytes through the pointer.
  pair.public_key.mldsa.resize(kMlDsaPublicBytes);
  mldsa::keygen(pair.mldsa_seed.data(), pair.public_key.mldsa.data(), mldsa_secret.data());
  return pair;
}

HybridSignature SigningKeyPair::sign(std::string_view context, ByteView message) const {
  const Bytes m = signed_message(context, message);
  HybridSignature signature;

  std::uint8_t mldsa_public[kMlDsaPublicBytes];
  MlDsaSecret mldsa_secret;
  // Rebuilds the secret key from the seed. The public key that comes with it is not used.
  mldsa::keygen(mldsa_seed.data(), mldsa_public, mldsa_secret.data());
  const auto rnd = rng::random_array<mldsa::kRandomBytes>();
  signature.mldsa.resize(kMlDsaSignatureBytes);
  // The null pointer and zero length are ML-DSA's own context parameter. The real context is
  // already inside m, and verify has to pass the same empty one.
  if (!mldsa::sign(mldsa_secret.data(), m.data(), m.size(), nullptr, 0, rnd.data(),
                   signature.mldsa.data()))
    error::fatal("ML-DSA signing with an empty context cannot fail");

  const Ed25519Signature ed = ed25519_sign(ed25519_seed, m);
  signature.ed25519.assign(ed.begin(), ed.end());
  return signature;
}

error::Status SigningPublic::verify(std::string_view context, ByteView message,
                                    const HybridSignature& signature) const {
  // Both halves are checked over these same bytes. Either failure returns the same error, so a
  // caller cannot tell which half was wrong.
  const Bytes m = signed_message(context, message);
  if (!ed25519_verify(ed25519, m, signature.ed25519)) return error::Error::bad_signature();
  if (mldsa.size() != kMlDsaPublicBytes || signature.mldsa.size() != kMlDsaSignatureBytes ||
      !mldsa::verify(mldsa.data(), mldsa.size(), m.data(), m.size(), nullptr, 0,
                     signature.mldsa.data(), signature.mldsa.size()))
    return error::Error::bad_signature();
  return {};
}

CertTbs PublicIdentity::tbs() const {
  // The result holds references, so it must not outlive this identity. Within this file it is
  // encoded at once.
  return {identity_key, device_id, device_x25519, device_kem, device_signing, created};
}

Fingerprint PublicIdentity::fingerprint() const {
  // A key whose length does not fit 16 bits never verifies, so its truncated length is harmless.
  return kdf::sha256({as_bytes(kFingerprintLabel), identity_key.ed25519,
                      be16(identity_key.mldsa.size() & 0xFFFF), identity_key.mldsa});
}

std::string PublicIdentity::contact_id() const {
  return text::hex(fingerprint());
}

std::string PublicIdentity::short_id() const {
  // Eight bytes give 16 hex digits, cut into four groups of four. The temporary fingerprint lives
  // until the end of this statement, long enough for the view into it.
  const std::string digits = text::hex(ByteView(fingerprint()).first(8));
  return digits.substr(0, 4) + ' ' + digits.substr(4, 4) + ' ' + digits.substr(8, 4) + ' ' +
         digits.substr(12, 4);
}

error::Status PublicIdentity::validate() const {
  if (device_kem.size() != pq::kPublicKeyBytes)
    return error::Error::malformed("device KEM key length");
  // Encodes the current fields afresh, so a change to any certified field after signing makes the
  // check fail.
  return identity_key.verify(kDeviceCertContext, encoding::encode(tbs()), certificate);
}

IdentityKeyPair IdentityKeyPair::generate() {
  IdentityKeyPair pair;
  pair.identity_signing = SigningKeyPair::generate();
  pair.device_x25519_secret = rng::random_array<x25519::kKeyBytes>();
  pair.device_kem = pq::KemKeyPair::generate();
  pair.device_signing = SigningKeyPair::generate();
  const auto device_id = rng::random_array<kDeviceIdBytes>();

  // The certificate covers the six fields set below, so it must be signed after the last of them,
  // created.
  PublicIdentity& pub = pair.public_identity;
  pub.identity_key = pair.identity_signing->public_key;
  pub.device_id = device_id.bytes;
  pub.device_x25519 = x25519::x25519_base(pair.device_x25519_secret);
  pub.device_kem = pair.device_kem.public_key;
  pub.device_signing = pair.device_signing.public_key;
  pub.created = clock::now_unix();
  pub.certificate = pair.identity_signing->sign(kDeviceCertContext, encoding::encode(pub.tbs()));

  // The inbox seed is not part of the certificate, and its public key is not in the public
  // identity. The handshake sends it separately inside the sealed introduction.
  pair.inbox_seed = rng::random_array<kEd25519SeedBytes>();
  return pair;
}

Ed25519Public IdentityKeyPair::inbox_public() const {
  return ed25519_public(inbox_seed);
}

std::string safety_number(const PublicIdentity& a, const PublicIdentity& b) {
  const Fingerprint fa = a.fingerprint();
  const Fingerprint fb = b.fingerprint();
  // Sorting the two fingerprints makes the result independent of argument order, so both people
  // see the same digits.
  const bool a_first = !(fb < fa);  // unsigned bytewise; equal keeps a first
  const Fingerprint& lo = a_first ? fa : fb;
  const Fingerprint& hi = a_first ? fb : fa;
  const kdf::Digest h1 = kdf::sha256({as_bytes(kSafetyLabel), lo, hi});
  // One digest has 32 bytes but the twelve groups use 60, so a second is chained from the first to
  // give 64. The last four go unused.
  const kdf::Digest h2 = kdf::sha256({as_bytes(kSafety2Label), h1});
  const Bytes h = concat({h1, h2});

  std::string out;
  for (std::size_t group = 0; group < 12; ++group) {
    std::uint64_t v = 0;
    // Packs five bytes, big endian, into a 40-bit number. Bytes 00 00 01 86 A5 make 100005, which
    // the modulo reduces to 5 and the loop below prints as 00005.
    for (std::size_t i = 0; i < 5; ++i) v = v << 8 | h[group * 5 + i];
    v %= 100000;
    char digits[6];
    // Fills from the right and always writes five digits, so small values keep their leading
    // zeros.
    for (int i = 4; i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    digits[5] = '\0';
    if (group != 0) out += ' ';
    out += digits;
  }
  return out;
}

}  // namespace qm::identity
