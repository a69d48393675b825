/*
 * Turns two kinds of short text code into checked records and back. Parsing strips outer white
 * space, insists on the prefix, and hands the remaining text to unb32, so a record exists only
 * once its text has decoded in full. An invite code may carry a mailbox address, which must pass
 * the host, port and path checks first. The invite's 16 fingerprint bytes later decide in accept
 * whether a fetched bundle is the one meant. A verification code is parsed without judging its
 * time or signature; that takes a separate call to check.
 */
#include "account/invite.hpp"

#include <algorithm>

#include "protocol/kdf.hpp"
#include "protocol/text.hpp"

namespace qm::invite {

namespace {

// The two prefixes differ at their fourth character, so neither kind of code parses as the other.
// Matching is case-sensitive, unlike the base32 that follows.
constexpr std::string_view kInvitePrefix = "qm2-";
constexpr std::string_view kVerifyPrefix = "qm2q-";
constexpr std::string_view kDirLabel = "Quenmarrow-v2:dir";
constexpr std::string_view kVerifyLabel = "Quenmarrow-v2:verify-qr";
constexpr std::size_t kMaxMailbox = 255;
constexpr std::uint64_t kVerifyWindow = 60;

// The UTF-8 encodings of the characters with the Unicode White_Space property.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// Passes repeat until one removes nothing, because the table is tried in a fixed order. With
// "\n\tqm2-", the tab entry is tried before the newline is gone, so the first pass strips the
// newline, the second the tab, and the third ends the loop.
std::string_view trim(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view w : kWhiteSpace) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        again = true;
      }
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        again = true;
      }
    }
  }
  return s;
}

// Explicit ASCII ranges keep the answer independent of the locale, and bytes above 0x7F simply
// fail.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A host name of dot-separated labels (letters, digits, inner hyphens) or a bracketed IPv6
// literal.
bool valid_host(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
    // Only the character set inside the brackets is checked, not the grammar of an IPv6 address.
    return !h.empty() && std::all_of(h.begin(), h.end(),
                                     [](char c) { return is_hex(c) || c == ':' || c == '.'; });
  }
  if (h.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = h.find('.', start);
    const std::string_view label =
        h.substr(start, dot == std::string_view::npos ? h.npos : dot - start);
    // An empty label covers a leading, doubled or trailing dot: for "a.b." the last search starts
    // at the end of the string and yields "".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool valid_port(std::string_view p) {
  // The five-digit limit comes before std::stoul, which therefore can neither throw nor overflow.
  // Leading zeros pass.
  if (p.empty() || p.size() > 5 ||
      !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoul(std::string(p)) <= 65535;
}

// Path characters of RFC 3986 (unreserved, percent-escapes, sub-delimiters, ":", "@", "/");
// no query, no fragment.
bool valid_path(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '%') {
      // Both hex digits must lie inside the string: "/%41" has i = 1 and size 4, so 3 < 4 passes,
      // while "/%4" has size 3 and fails.
      if (i + 2 >= p.size() || !is_hex(p[i + 1]) || !is_hex(p[i + 2])) return false;
      i += 2;
    } else if (!is_alnum(c) &&
               std::string_view("-._~!$&'()*+,;=:@/").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The mailbox address comes from whoever wrote the code, so only a plain https base address is
// taken: no other scheme, no user information, query or fragment, nothing outside ASCII.
bool valid_mailbox(std::string_view m) {
  constexpr std::string_view kScheme = "https://";
  if (m.empty() || m.size() > kMaxMailbox || !m.starts_with(kScheme)) return false;
  m.remove_prefix(kScheme.size());
  const std::size_t slash = m.find('/');
  const std::string_view authority = m.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : m.substr(slash);
  std::string_view host = authority;
  const std::size_t colon = authority.rfind(':');
  // A colon with "]" after it belongs to an IPv6 literal, not to a port: "[::1]" goes whole to
  // valid_host, while "[::1]:8443" is split at its last colon. User information fails here or in
  // valid_host, as neither takes "@".
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    if (!valid_port(authority.substr(colon + 1))) return false;
    host = authority.substr(0, colon);
  }
  return valid_host(host) && valid_path(path);
}

}  // namespace

std::string b32(ByteView bytes) {
  const std::string upper = text::base32(bytes);
  std::string out;
  // An invite's 24 bytes give 39 characters and 7 dashes, so 46 are reserved.
  out.reserve(upper.size() + upper.size() / 5);
  for (std::size_t i = 0; i < upper.size(); ++i) {
    if (i > 0 && i % 5 == 0) out += '-';
    const char c = upper[i];
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

error::Result<Bytes> unb32(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '-') kept += c;
  auto decoded = text::unbase32(kept);
  if (!decoded) return error::Error::malformed("base32");
  return std::move(*decoded);
}

error::Result<InviteCode> InviteCode::parse(std::string_view text) {
  text = trim(text);
  // A link is cut down to what follows its last "#". This cannot cut into an accepted mailbox,
  // since valid_path refuses "#".
  if (const std::size_t hash = text.rfind('#'); hash != std::string_view::npos)
    text.remove_prefix(hash + 1);
  if (!text.starts_with(kInvitePrefix)) return error::Error::malformed("invite code prefix");
  text.remove_prefix(kInvitePrefix.size());
  InviteCode code;
  // The first "@" separates, because base32 has none while a mailbox path may contain more.
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
    const std::string_view mailbox = text.substr(at + 1);
    if (!valid_mailbox(mailbox)) return error::Error::malformed("invite mailbox");
    code.mailbox = std::string(mailbox);
    text = text.substr(0, at);
  }
  QM_TRY_ASSIGN(const Bytes raw, unb32(text));
  // The exact length, 16 + 8 = 24 bytes, is what keeps both copies below within raw.
  if (raw.size() != code.fp_prefix.size() + code.secret.size())
    return error::Error::malformed("invite code length");
  std::copy_n(raw.begin(), 16, code.fp_prefix.begin());
  std::copy_n(raw.begin() + 16, 8, code.secret.begin());
  return code;
}

std::string InviteCode::to_string() const {
  std::string out(kInvitePrefix);
  out += b32(concat({fp_prefix, secret}));
  if (mailbox) out += "@" + *mailbox;
  return out;
}

std::string InviteCode::to_link() const {
  return std::string(kLinkBase) + to_string();
}

// The mailbox is left out of the hash, so a code names the same directory with or without one.
std::array<std::uint8_t, 32> InviteCode::directory_key() const {
  return kdf::sha256({as_bytes(kDirLabel), fp_prefix, secret});
}

error::Result<prekey::PrekeyBundle> InviteCode::accept(ByteView bundle) const {
  QM_TRY_ASSIGN(prekey::PrekeyBundle b, prekey::PrekeyBundle::from_bytes(bundle));
  const identity::Fingerprint fp = b.identity.fingerprint();
  // A valid bundle of some other identity stops here, so callers should take bundles through this
  // method rather than decode them directly.
  if (!std::equal(fp_prefix.begin(), fp_prefix.end(), fp.begin()))
    return error::Error::identity_mismatch();
  return b;
}

VerifyCode VerifyCode::create(const identity::IdentityKeyPair& identity,
                              const std::array<std::uint8_t, 8>& tag, std::uint64_t now) {
  VerifyCode code;
  code.fingerprint = identity.public_identity.fingerprint();
  code.tag = tag;
  code.device_id = identity.public_identity.device_id;
  code.device_key = identity.device_signing.public_key.ed25519;
  code.ts = now;
  // Signing comes after fingerprint, tag, device_id and ts are set, since signed_message reads
  // them from the record.
  const identity::Ed25519Signature sig =
      identity::ed25519_sign(identity.device_signing.ed25519_seed, code.signed_message());
  code.sig.assign(sig.begin(), sig.end());
  return code;
}

error::Result<VerifyCode> VerifyCode::parse(std::string_view text) {
  text = trim(text);
  if (!text.starts_with(kVerifyPrefix)) return error::Error::malformed("verify code prefix");
  QM_TRY_ASSIGN(const Bytes record, unb32(text.substr(kVerifyPrefix.size())));
  return error::decode_exact<VerifyCode>(record);
}

std::string VerifyCode::to_string() const {
  return std::string(kVerifyPrefix) + b32(encoding::encode(*this));
}

// Both create and check build their bytes here, so a change of field or order makes codes from
// earlier builds fail verification.
Bytes VerifyCode::signed_message() const {
  return concat({as_bytes(kVerifyLabel), fingerprint, tag, device_id, be64(ts)});
}

error::Status VerifyCode::check(std::uint64_t now) const {
  // Subtracting the smaller from the larger avoids unsigned wrap-around and allows clocks to
  // differ either way: at now = 1000, ts from 940 to 1060 passes.
  if ((ts > now ? ts - now : now - ts) > kVerifyWindow)
    return error::Error::malformed("verify code expired");
  // Strict verification: it refuses keys that are not canonical points or have small order,
  // signatures of another length, non-canonical S and small-order R.
  if (!identity::ed25519_verify(device_key, signed_message(), sig))
    return error::Error::bad_signature();
  return {};
}

}  // namespace qm::invite
