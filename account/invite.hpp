// Invite codes ("qm2-", also as a link), verification codes ("qm2q-") and the grouped base32
// that both are written in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"
#include "protocol/identity.hpp"
#include "protocol/prekey.hpp"

namespace qm::invite {

// The invite link's base address; the code follows the fragment marker.
inline constexpr std::string_view kLinkBase = "https://quenmarrow.app/s#";

// Lower-case base32 without padding, in groups of 5 joined by "-".
std::string b32(ByteView bytes);
// Blanks and dashes removed, either case, strict base32; else Malformed "base32".
error::Result<Bytes> unb32(std::string_view text);

struct InviteCode {
  // Base address of the mailbox server holding the directory: an https address of at most 255
  // bytes (host, optional port, optional path). Codes that the account makes carry none.
  std::optional<std::string> mailbox;
  std::array<std::uint8_t, 16> fp_prefix{};  // first 16 bytes of the inviter's fingerprint
  std::array<std::uint8_t, 8> secret{};      // the invite secret

  // A code or a link; Malformed "invite code prefix", "invite mailbox", "base32" or
  // "invite code length".
  static error::Result<InviteCode> parse(std::string_view text);

  std::string to_string() const;  // "qm2-" + b32(fp_prefix || secret) [+ "@" + mailbox]
  std::string to_link() const;    // kLinkBase + to_string()
  // SHA-256("Quenmarrow-v2:dir" || fp_prefix || secret): names the invite directory.
  std::array<std::uint8_t, 32> directory_key() const;
  // The bundle fetched from the directory, decoded and verified, if its owner's fingerprint
  // starts with fp_prefix (else IdentityMismatch); its own errors are passed on.
  error::Result<prekey::PrekeyBundle> accept(ByteView bundle) const;

  bool operator==(const InviteCode&) const = default;
};

// A short-lived statement, signed with the creator's Ed25519 device key, of the creator's
// fingerprint, current invite and device.
struct VerifyCode {
  identity::Fingerprint fingerprint{};
  std::array<std::uint8_t, 8> tag{};  // the invite secret of the creator's current invite
  identity::DeviceId device_id{};
  identity::Ed25519Public device_key{};  // the device signing key's Ed25519 half, which signs
  std::uint64_t ts = 0;                  // creation time, Unix seconds
  Bytes sig;                             // 64 bytes when made here
  QM_FIELDS(fingerprint, tag, device_id, device_key, ts, sig)

  // A code for `identity`'s current invite secret `tag`, signed at `now`.
  static VerifyCode create(const identity::IdentityKeyPair& identity,
                           const std::array<std::uint8_t, 8>& tag, std::uint64_t now);

  // Malformed "verify code prefix", "base32", "encoding" or "trailing bytes".
  static error::Result<VerifyCode> parse(std::string_view text);

  std::string to_string() const;  // "qm2q-" + b32(record encoding)
  // "Quenmarrow-v2:verify-qr" || fingerprint || tag || device_id || ts (8 bytes big-endian).
  Bytes signed_message() const;
  // Within 60 s of `now` (else Malformed "verify code expired"), then a strict Ed25519
  // verification under device_key (else BadSignature).
  error::Status check(std::uint64_t now) const;

  bool operator==(const VerifyCode&) const = default;
};

}  // namespace qm::invite
