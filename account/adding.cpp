// Invites, adding contacts and verification by scanned code.
#include "account/account.hpp"
#include "protocol/kdf.hpp"
#include "protocol/rng.hpp"
#include "protocol/text.hpp"

namespace qm::account {

namespace {

constexpr std::uint64_t kRotateAge = 1209600;      // 14 days
constexpr std::uint64_t kRepublishAfter = 604800;  // 7 days
constexpr int kOneTimeBundles = 20;
constexpr std::string_view kWriteKeyInfo = "Quenmarrow-v2:dir-write";
constexpr std::string_view kRevoked = "revoked";

// A clock set back can leave `then` ahead of `now`. The age is then 0, where a plain unsigned
// subtraction would wrap to a huge value and trigger a rotation at once.
std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

invite::InviteCode code_of(const std::array<std::uint8_t, 16>& fp_prefix,
                           const std::array<std::uint8_t, 8>& secret) {
  invite::InviteCode code;
  code.fp_prefix = fp_prefix;
  code.secret = secret;
  return code;
}

// The code names this identity's device: fingerprint, device id and device key all match.
bool names_device(const invite::VerifyCode& code, const identity::PublicIdentity& who) {
  return who.fingerprint() == code.fingerprint && who.device_id == code.device_id &&
         who.device_signing.ed25519 == code.device_key;
}

}  // namespace

// Derived from the inbox seed and the directory key each time, so nothing extra is stored and a
// later revocation arrives at the same key.
secret::Array<32> write_key(const identity::IdentityKeyPair& identity,
                            const std::array<std::uint8_t, 32>& directory_key) {
  return kdf::hkdf(identity.inbox_seed, directory_key, as_bytes(kWriteKeyInfo));
}

// Draws the invite once and keeps it in the account until it is revoked. `published_at` starts at
// 0, so the next `invite_publish` doesn't wait for an age. The reference points into `invite` and
// must not be used after a reset.
const StoredInvite& Account::ensure_invite() {
  if (!invite) {
    StoredInvite fresh;
    const auto fp = identity.public_identity.fingerprint();
    std::copy_n(fp.begin(), fresh.fp_prefix.size(), fresh.fp_prefix.begin());
    const auto secret = rng::random_array<8>();
    std::copy(secret.begin(), secret.end(), fresh.secret.begin());
    invite = fresh;
  }
  return *invite;
}

// Fills in the two keys only; the callers add the bundles or the revocation marker.
Publish Account::publication(const StoredInvite& stored) const {
  Publish p;
  p.directory_key = code_of(stored.fp_prefix, stored.secret).directory_key();
  p.write_key = write_key(identity, p.directory_key);
  return p;
}

invite::InviteCode Account::invite_code() {
  const StoredInvite& stored = ensure_invite();
  return code_of(stored.fp_prefix, stored.secret);
}

std::optional<Publish> Account::invite_publish(std::uint64_t now) {
  const bool rotating = since(now, prekeys.created) >= kRotateAge;
  // Rotation comes before `created` and the one-time keys are taken below, so that the bundles are
  // built from the new prekeys.
  if (rotating) prekeys.rotate(now);
  const StoredInvite& stored = ensure_invite();
  // A rotation publishes whatever the invite's age, since what was published came from the older
  // prekeys. Otherwise an invite published exactly 604800 seconds ago still waits, and one second
  // later it is due. `published_at` isn't set here: until it is, each call makes another 20
  // one-time keys.
  if (!rotating && stored.published_at != 0 && since(now, stored.published_at) <= kRepublishAfter)
    return std::nullopt;

  Publish p = publication(stored);
  const std::uint64_t created = prekeys.created;
  for (int i = 0; i < kOneTimeBundles; ++i) {
    const std::uint32_t one_time = prekeys.new_one_time();
    p.one_time.push_back(prekeys.bundle(identity, created, one_time).to_bytes());
  }
  // The fallback bundle names no one-time key.
  p.fallback = prekeys.bundle(identity, created, std::nullopt).to_bytes();
  return p;
}

// Unlike `invite_publish`, never creates an invite.
std::optional<Publish> Account::invite_refresh(std::uint64_t now) {
  if (!invite) return std::nullopt;
  return invite_publish(now);
}

std::optional<Publish> Account::revoke_invite() {
  if (!invite) return std::nullopt;
  // Copied before the reset because the same prefix and secret are needed to reach the entry
  // already published. The next invite draws a new secret.
  const StoredInvite removed = *invite;
  invite.reset();
  Publish p = publication(removed);
  p.one_time.push_back(Bytes(kRevoked.begin(), kRevoked.end()));
  return p;
}

std::string Account::verify_code(std::uint64_t now) {
  const StoredInvite& stored = ensure_invite();
  return invite::VerifyCode::create(identity, stored.secret, now).to_string();
}

// A known contact is verified on the spot. For an unknown one the result is the directory key to
// fetch, and `scan_verify_bundle` finishes with what was fetched.
error::Result<ScanOutcome> Account::scan_verify(std::string_view text_, std::uint64_t now) {
  QM_TRY_ASSIGN(const invite::VerifyCode code, invite::VerifyCode::parse(text_));
  QM_TRY(code.check(now));
  const std::string id = text::hex(code.fingerprint);
  if (Contact* c = find(id)) {
    if (!names_device(code, c->identity))
      return error::Error::account("this code is for a different device of that account");
    c->verified = true;
    return ScanOutcome{ScanVerified{id}};
  }
  // The same first 16 bytes of the fingerprint that `ensure_invite` stores, with the code's tag in
  // the place of the invite's secret, so both sides derive one directory key.
  std::array<std::uint8_t, 16> prefix;
  std::copy_n(code.fingerprint.begin(), prefix.size(), prefix.begin());
  return ScanOutcome{ScanFetch{code_of(prefix, code.tag).directory_key()}};
}

error::Result<std::string> Account::scan_verify_bundle(std::string_view text_, ByteView bytes) {
  QM_TRY_ASSIGN(const invite::VerifyCode code, invite::VerifyCode::parse(text_));
  std::array<std::uint8_t, 16> prefix;
  std::copy_n(code.fingerprint.begin(), prefix.size(), prefix.begin());
  QM_TRY_ASSIGN(prekey::PrekeyBundle bundle, code_of(prefix, code.tag).accept(bytes));
  // Compared before anything is added, so a mismatch leaves the contacts unchanged.
  if (!names_device(code, bundle.identity))
    return error::Error::account("the scanned code does not match their published keys");
  return add_from_bundle(std::move(bundle), std::nullopt, true);
}

error::Result<std::string> Account::add_contact(const invite::InviteCode& code, ByteView bytes,
                                                std::optional<std::string> name_) {
  QM_TRY_ASSIGN(prekey::PrekeyBundle bundle, code.accept(bytes));
  return add_from_bundle(std::move(bundle), std::move(name_), false);
}

std::string Account::add_from_bundle(prekey::PrekeyBundle bundle, std::optional<std::string> name_,
                                     bool verified) {
  const std::string id = text::hex(bundle.identity.fingerprint());
  // A contact that already exists keeps its identity, name and history; a name passed for it is
  // ignored.
  auto [it, is_new] = contacts.try_emplace(id);
  Contact& c = it->second;
  if (is_new) {
    c.identity = bundle.identity;
    c.name = name_ ? std::move(*name_) : default_name(id);
  } else if (c.awaiting_answer()) {
    // The next send starts a fresh handshake against the new bundle.
    c.session.reset();
    // The stored initial message belongs to the session just dropped and would otherwise still be
    // repeated in front of sends. A session that has been answered is kept.
    unsent.erase(id);
  }
  c.bundle = std::move(bundle);
  // Adding also accepts a request and unblocks a blocked contact. Verification is only ever raised
  // here: adding a verified contact again by invite leaves it verified.
  c.status = ContactStatus::Accepted;
  c.verified = c.verified || verified;
  return id;
}

error::Result<std::string> Account::safety_number(std::string_view id) const {
  QM_TRY_ASSIGN(const Contact* c, contact(id));
  return identity::safety_number(identity.public_identity, c->identity);
}

}  // namespace qm::account
