#include "protocol/error.hpp"

#include <cstdio>
#include <system_error>

namespace qm::error {

namespace {

const char* name_of(Kind k) {
  switch (k) {
    // clang-format off
    case Kind::Malformed: return "Malformed";
    case Kind::BadSignature: return "BadSignature";
    case Kind::DecryptFailed: return "DecryptFailed";
    case Kind::Replayed: return "Replayed";
    case Kind::WeakDh: return "WeakDh";
    case Kind::TooManySkipped: return "TooManySkipped";
    case Kind::CannotSendYet: return "CannotSendYet";
    case Kind::UnknownPrekey: return "UnknownPrekey";
    case Kind::UnsupportedVersion: return "UnsupportedVersion";
    case Kind::UnsupportedSuite: return "UnsupportedSuite";
    case Kind::Storage: return "Storage";
    case Kind::IdentityMismatch: return "IdentityMismatch";
    case Kind::Account: return "Account";
      // clang-format on
  }
  return "?";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Error::display() const {
  switch (kind_) {
    // clang-format off
    case Kind::Malformed: return "malformed input: " + text_;
    case Kind::BadSignature: return "signature verification failed";
    case Kind::DecryptFailed: return "decryption failed (tampered, replayed, or wrong key)";
    case Kind::Replayed: return "message was already received";
    case Kind::WeakDh: return "non-contributory Diffie-Hellman result";
    case Kind::TooManySkipped: return "too many skipped messages";
    // clang-format on
    case Kind::CannotSendYet:
      return "session cannot send yet (waiting for the peer's first message)";
    case Kind::UnknownPrekey:
      return "unknown signed prekey id " + std::to_string(number_);
    case Kind::UnsupportedVersion:
      return "unsupported protocol version " + std::to_string(number_);
    case Kind::UnsupportedSuite: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(number_ & 0xffff));
      return std::string("unsupported cipher suite ") + buf;
    }
    case Kind::Storage:
      return "storage error: " + text_;
    case Kind::IdentityMismatch:
      return "the bundle belongs to a different identity than the invite code names";
    case Kind::Account:
      return text_;
  }
  return {};
}

std::string Error::debug() const {
  std::string out = name_of(kind_);
  switch (kind_) {
    case Kind::Malformed:
    case Kind::Storage:
    case Kind::Account:
      return out + "(" + quoted(text_) + ")";
    case Kind::UnknownPrekey:
    case Kind::UnsupportedVersion:
    case Kind::UnsupportedSuite:
      return out + "(" + std::to_string(number_) + ")";
    default:
      return out;
  }
}

void fatal(const char* message) {
  throw Fatal(message);
}

std::string os_text(int errno_value) {
  return std::system_category().message(errno_value) + " (os error " + std::to_string(errno_value) +
         ")";
}

}  // namespace qm::error
