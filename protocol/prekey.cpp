#include "protocol/prekey.hpp"

#include <algorithm>

#include "protocol/clock.hpp"
#include "protocol/rng.hpp"
#include "protocol/x25519.hpp"

namespace qm::prekey {

BundleTbs PrekeyBundle::tbs() const {
  return {identity, signed_id, signed_public, signed_kem_public, inbox, created, one_time};
}

Bytes PrekeyBundle::to_bytes() const {
  return encoding::encode(*this);
}

error::Result<PrekeyBundle> PrekeyBundle::from_bytes(ByteView bytes) {
  QM_TRY_ASSIGN(PrekeyBundle bundle, error::decode_exact<PrekeyBundle>(bytes));
  QM_TRY(bundle.verify());
  return bundle;
}

error::Status PrekeyBundle::verify() const {
  const Bytes signed_bytes = encoding::encode(tbs());
  QM_TRY(identity.validate());
  return identity.device_signing.verify(identity::kPrekeyBundleContext, signed_bytes, signature);
}

PrekeySecrets PrekeySecrets::generate(std::uint32_t first_id) {
  PrekeySecrets set;
  set.signed_secret = rng::random_array<x25519::kKeyBytes>();
  set.signed_kem = pq::KemKeyPair::generate();
  set.inbox_seed = rng::random_array<identity::kEd25519SeedBytes>();
  set.signed_id = first_id;
  set.created = clock::now_unix();
  return set;
}

void PrekeySecrets::rotate(std::uint64_t now) {
  SignedPrekey replaced{signed_id, signed_secret, signed_kem};
  previous.reset();  // the one before wipes itself
  previous = std::move(replaced);
  ++signed_id;
  secret::wipe(signed_secret.data(), signed_secret.size());
  rng::fill(signed_secret.data(), signed_secret.size());
  signed_kem = pq::KemKeyPair::generate();  // the old seed buffer is wiped as it is freed
  created = now;
}

std::uint32_t PrekeySecrets::new_one_time() {
  if (one_time_secrets.size() >= kMaxOneTime) one_time_secrets.erase(one_time_secrets.begin());
  const auto id_bytes = rng::random_array<4>();
  OneTimeSecret fresh;
  fresh.id = std::uint32_t{id_bytes[0]} << 24 | std::uint32_t{id_bytes[1]} << 16 |
             std::uint32_t{id_bytes[2]} << 8 | std::uint32_t{id_bytes[3]};
  fresh.secret = rng::random_array<x25519::kKeyBytes>();
  fresh.kem = pq::KemKeyPair::generate();
  one_time_secrets.push_back(std::move(fresh));
  return one_time_secrets.back().id;
}

void PrekeySecrets::consume_one_time(std::uint32_t id) {
  // Entries moved over and the ones cut off at the end wipe themselves.
  std::erase_if(one_time_secrets, [id](const OneTimeSecret& s) { return s.id == id; });
}

PrekeyBundle PrekeySecrets::bundle(const identity::IdentityKeyPair& owner, std::uint64_t created,
                                   std::optional<std::uint32_t> one_time_id) const {
  PrekeyBundle b;
  b.identity = owner.public_identity;
  b.signed_id = signed_id;
  b.signed_public = x25519::x25519_base(signed_secret);
  b.signed_kem_public = signed_kem.public_key;
  b.inbox = identity::ed25519_public(inbox_seed);
  b.created = created;
  if (one_time_id) {
    const auto it = std::find_if(one_time_secrets.begin(), one_time_secrets.end(),
                                 [&](const OneTimeSecret& s) { return s.id == *one_time_id; });
    if (it != one_time_secrets.end())
      b.one_time = OneTimePublic{it->id, x25519::x25519_base(it->secret), it->kem.public_key};
  }
  b.signature =
      owner.device_signing.sign(identity::kPrekeyBundleContext, encoding::encode(b.tbs()));
  return b;
}

}  // namespace qm::prekey
