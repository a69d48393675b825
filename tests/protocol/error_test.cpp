/*
 * Pins the texts of the protocol errors and the way failures travel. Ordinary failures are values:
 * a Result holds either a value or an Error, and QM_TRY_ASSIGN hands the error on to the caller. A
 * fatal failure is thrown instead, as a type that handlers for std::exception do not catch.
 */
#include "protocol/error.hpp"

#include <gtest/gtest.h>

namespace {

using qm::error::Error;

// Both texts are compared in full, so any rewording fails here. A suite number shows as four hex
// digits with leading zeros in the display text but in decimal in the debug text: 0x1234 becomes
// 4660.
TEST(Error, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    const char* display;
    const char* debug;
  };
  // clang-format off
  const Case cases[] = {
      {Error::malformed("encoding"), "malformed input: encoding", "Malformed(\"encoding\")"},
      {Error::bad_signature(), "signature verification failed", "BadSignature"},
      {Error::decrypt_failed(), "decryption failed (tampered, replayed, or wrong key)",
       "DecryptFailed"},
      {Error::replayed(), "message was already received", "Replayed"},
      {Error::weak_dh(), "non-contributory Diffie-Hellman result", "WeakDh"},
      {Error::too_many_skipped(), "too many skipped messages", "TooManySkipped"},
      {Error::cannot_send_yet(), "session cannot send yet (waiting for the peer's first message)",
       "CannotSendYet"},
      {Error::unknown_prekey(4294967295u), "unknown signed prekey id 4294967295",
       "UnknownPrekey(4294967295)"},
      {Error::unsupported_version(3), "unsupported protocol version 3", "UnsupportedVersion(3)"},
      {Error::unsupported_suite(0x1234), "unsupported cipher suite 0x1234",
       "UnsupportedSuite(4660)"},
      {Error::unsupported_suite(0xffff), "unsupported cipher suite 0xffff",
       "UnsupportedSuite(65535)"},
      {Error::unsupported_suite(3), "unsupported cipher suite 0x0003", "UnsupportedSuite(3)"},
      {Error::storage("file is too short"), "storage error: file is too short",
       "Storage(\"file is too short\")"},
      {Error::identity_mismatch(),
       "the bundle belongs to a different identity than the invite code names",
       "IdentityMismatch"},
      {Error::account("unknown contact"), "unknown contact", "Account(\"unknown contact\")"},
  };
  // clang-format on
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(Error, ResultCarriesValueOrError) {
  qm::error::Result<int> good = 5;
  qm::error::Result<int> bad = Error::replayed();
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), qm::error::Kind::Replayed);

  // On an error the macro returns from the lambda before the multiplication; otherwise it binds
  // the value to v.
  auto twice = [](qm::error::Result<int> r) -> qm::error::Result<int> {
    QM_TRY_ASSIGN(int v, std::move(r));
    return v * 2;
  };
  // The lambda takes its Result by value, so the move inside it empties a copy and not good
  // itself.
  EXPECT_EQ(*twice(good), 10);
  EXPECT_EQ(twice(bad).error(), Error::replayed());
}

TEST(Error, FatalIsNotAStandardException) {
  bool caught_as_fatal = false;
  try {
    try {
      // The inner handler would match first if Fatal derived from std::exception, and FAIL would
      // then end the test.
      qm::error::fatal("OS RNG failure");
    } catch (const std::exception&) {
      FAIL() << "ordinary handling must not catch a fatal failure";
    }
  } catch (const qm::error::Fatal& f) {
    caught_as_fatal = std::string(f.message()) == "OS RNG failure";
  }
  // Also fails if fatal returns without throwing, since no handler would have set the flag.
  EXPECT_TRUE(caught_as_fatal);
}

}  // namespace
