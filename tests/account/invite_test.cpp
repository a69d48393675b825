// Invite codes, invite links and verification codes: text forms, parsing and checking.
#include "account/invite.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "protocol/text.hpp"

namespace {

using qm::invite::InviteCode;
using qm::invite::VerifyCode;

// The fixed value behind the expected strings in these tests: fp_prefix counts 0 to 15 and secret
// 100 to 107, so the encoded 24 bytes are distinct and a swapped or shifted byte shows up in the
// text.
InviteCode sample_code() {
  InviteCode c;
  for (std::size_t i = 0; i < 16; ++i) c.fp_prefix[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < 8; ++i) c.secret[i] = static_cast<std::uint8_t>(100 + i);
  return c;
}

// The text form of sample_code(). 24 bytes are 192 bits, which take 39 base32 characters; with 7
// hyphens between groups and the 4-character prefix that makes 50. Changing sample_code() means
// changing this string and the directory key below.
const std::string kCode = "qm2-aaaqe-ayeau-daoca-jbifq-ydiob-5sgkz-thnbu-wu2y";

TEST(Base32Groups, LowerCaseInGroupsOfFive) {
  // 6 bytes are 48 bits, so 10 characters with 2 spare bits in the last one, and no '=' padding is
  // written.
  EXPECT_EQ(qm::invite::b32(qm::as_bytes("foobar")), "mzxw6-ytboi");
  EXPECT_EQ(qm::invite::b32({}), "");
  // Decoding ignores case, spaces and hyphens wherever they stand, so the grouping carries no
  // meaning.
  auto back = qm::invite::unb32(" MZ-xw6 yt--boi ");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::string(back->begin(), back->end()), "foobar");
  // Tab, dot and newline are not accepted as separators. Nine characters hold 45 bits, which is 5
  // bytes and a whole character left over. The final 'j' (01001) differs from 'i' (01000) only in
  // the spare bits, which must be zero so that one value has one spelling.
  for (const char* bad :
       {"mzxw6\tytboi", "mzxw6.ytboi", "mzxw6\nytboi", "mzxw6-ytbo", "mzxw6-ytboj"}) {
    const auto r = qm::invite::unb32(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().display(), "malformed input: base32");
  }
}

TEST(InviteCode, TextLinkAndDirectoryKey) {
  const InviteCode code = sample_code();
  EXPECT_EQ(code.to_string(), kCode);
  EXPECT_EQ(code.to_string().size(), 50u);
  EXPECT_EQ(code.to_link(), "https://quenmarrow.app/s#" + kCode);
  // A pinned value: both sides must derive the same key from a code, so a change here means
  // existing codes no longer lead to the same entry.
  EXPECT_EQ(qm::text::hex(code.directory_key()),
            "6b4b079714ab03377ba4582154b33fd5ce27abaddba75eb49a86d493162ad8b7");
  InviteCode with_mailbox = code;
  with_mailbox.mailbox = "https://mail.example.org:8443/qm";
  EXPECT_EQ(with_mailbox.to_string(), kCode + "@https://mail.example.org:8443/qm");
  // The mailbox says where to look, not what to look for, so adding one must leave the key as it
  // was.
  EXPECT_EQ(with_mailbox.directory_key(), code.directory_key());
}

TEST(InviteCode, ParsesWhatPeoplePaste) {
  // Only the part after "qm2-" is upper-cased, because the prefix itself is matched with its case;
  // ParseErrors has "QM2-" refused.
  std::string upper = kCode.substr(4);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string spaced = "qm2- aaaqe ayeau--daoca jbifq-ydiob 5sgkz-thnbu-wu2y";
  // Outer white space is trimmed, including the UTF-8 forms of Unicode spaces. For links, the text
  // after the last '#' counts and the host in front is not compared, as the final row shows.
  const std::string cases[] = {
      kCode,
      "  \n" + kCode + " \r\n\t",
      "\xc2\xa0" + kCode + "\xe3\x80\x80",  // no-break space, ideographic space
      qm::invite::kLinkBase.data() + kCode,
      "\n" + std::string(qm::invite::kLinkBase) + kCode + "\n",
      "qm2-" + upper,
      spaced,
      "https://other.example/s#ignored#" + kCode,
  };
  for (const std::string& text : cases) {
    const auto r = InviteCode::parse(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().debug();
    EXPECT_EQ(*r, sample_code()) << text;
  }
}

TEST(InviteCode, MailboxForms) {
  // The literal in front is 18 characters long, so the path fills the mailbox up to 255, the
  // longest accepted length. ParseErrors tries 256.
  const std::string long_path = "https://m.example/" + std::string(255 - 18, 'p');
  ASSERT_EQ(long_path.size(), 255u);
  for (const std::string& mailbox :
       {std::string("https://mail.example.org"), std::string("https://mail.example.org/"),
        std::string("https://MAIL.example.org:443/base/v~1_%2F"),
        std::string("https://127.0.0.1:8443"), std::string("https://[::1]:8443/qm"),
        std::string("https://m.example/a@b@c"), long_path}) {
    // The mailbox begins after the first '@'; later ones belong to its path, as in "a@b@c".
    const auto r = InviteCode::parse(kCode + "@" + mailbox);
    ASSERT_TRUE(r.ok()) << mailbox;
    ASSERT_TRUE(r->mailbox);
    // The mailbox is kept byte for byte: upper-case host, default port 443 and a final slash are
    // not normalised. That is what lets the round trip below compare equal.
    EXPECT_EQ(*r->mailbox, mailbox);
    EXPECT_EQ(r->fp_prefix, sample_code().fp_prefix);
    EXPECT_EQ(InviteCode::parse(r->to_string()).value(), *r);
  }
}

TEST(InviteCode, ParseErrors) {
  const std::string body = kCode.substr(4);
  // 23 and 25 bytes, and 24 bytes whose last character carries a non-zero spare bit.
  const std::string b23 = qm::invite::b32(qm::Bytes(23, 7)),
                    b25 = qm::invite::b32(qm::Bytes(25, 7));
  std::string spare = body;
  // The right last character is 'y' (11000), whose top two bits are data and whose other three are
  // spare. 'b' (00001) sets a spare bit.
  spare.back() = 'b';
  // The expected text names the stage that refuses the input. 23 and 25 bytes encode to 37 and 40
  // characters, both clean base32, so they get as far as the length check, and so does an empty
  // body. A space straight after '#' is not trimmed, and a '#' within the mailbox moves the start
  // of the code, so both end as prefix errors.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "invite code prefix"},
      {"qm2", "invite code prefix"},
      {"QM2-" + body, "invite code prefix"},
      {"qm-" + body, "invite code prefix"},
      {"https://quenmarrow.app/s# " + kCode, "invite code prefix"},
      {kCode + "@https://mail.example/#frag", "invite code prefix"},
      {"https://quenmarrow.app/s#", "invite code prefix"},
      {kCode + "@", "invite mailbox"},
      {kCode + "@https://m.example/" + std::string(256 - 18, 'p'), "invite mailbox"},
      {kCode + "@https://mail example.org", "invite mailbox"},
      {kCode + "@https://mail.example.org/\xe2\x80\x83x", "invite mailbox"},
      {kCode + "@http://mail.example.org", "invite mailbox"},
      {kCode + "@HTTPS://mail.example.org", "invite mailbox"},
      {kCode + "@ftp://mail.example.org", "invite mailbox"},
      {kCode + "@file:///etc/passwd", "invite mailbox"},
      {kCode + "@javascript:alert(1)", "invite mailbox"},
      {kCode + "@mail.example.org", "invite mailbox"},
      {kCode + "@https://", "invite mailbox"},
      {kCode + "@https:///path", "invite mailbox"},
      {kCode + "@https://user@mail.example.org", "invite mailbox"},
      {kCode + "@https://user:pw@mail.example.org", "invite mailbox"},
      {kCode + "@https://mail.example.org?x=1", "invite mailbox"},
      {kCode + "@https://mail.example.org/a?x=1", "invite mailbox"},
      {kCode + "@https://mail.example.org:99999", "invite mailbox"},
      {kCode + "@https://mail.example.org:", "invite mailbox"},
      {kCode + "@https://mail.example.org:80a", "invite mailbox"},
      {kCode + "@https://-mail.example.org", "invite mailbox"},
      {kCode + "@https://mail..example.org", "invite mailbox"},
      {kCode + "@https://mail.example.org\\evil", "invite mailbox"},
      {kCode + "@https://m\xc3\xa4il.example.org", "invite mailbox"},
      {kCode + "@https://mail.example.org/%zz", "invite mailbox"},
      {kCode + "@https://mail.example.org/a\x01", "invite mailbox"},
      {"qm2-" + b23, "invite code length"},
      {"qm2-" + b25, "invite code length"},
      {"qm2-", "invite code length"},
      {"qm2-" + spare, "base32"},
      {"qm2-" + body.substr(0, 10) + "0" + body.substr(11), "base32"},
      {"qm2-" + body.substr(0, 10) + "\t" + body.substr(10), "base32"},
      {"qm2-" + body + "aa", "base32"},  // 41 characters: no whole number of bytes
  };
  for (const auto& c : cases) {
    const auto r = InviteCode::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), std::string("malformed input: ") + c.error) << c.text;
  }
}

// A verification code signed by hand with a libsodium key pair.
class Verify : public ::testing::Test {
 protected:
  // The key pair comes from a fixed seed, so runs are repeatable. Signing has to come last, since
  // the signature covers the fields filled in above it.
  void SetUp() override {
    crypto_sign_seed_keypair(code.device_key.data(), sk.data(), seed.data());
    for (std::size_t i = 0; i < 32; ++i) code.fingerprint[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    for (std::size_t i = 0; i < 8; ++i) code.tag[i] = static_cast<std::uint8_t>(i + 1);
    for (std::size_t i = 0; i < 16; ++i) code.device_id[i] = static_cast<std::uint8_t>(0x40 + i);
    code.ts = kTime;
    sign(code);
  }
  // Signs whatever the fields of c hold now; later edits leave the signature stale, which the
  // alteration tests rely on. The buffer is sized first because libsodium writes 64 bytes through
  // the bare pointer.
  void sign(VerifyCode& c) const {
    const qm::Bytes m = c.signed_message();
    c.sig.assign(64, 0);
    crypto_sign_detached(c.sig.data(), nullptr, m.data(), m.size(), sk.data());
  }

  static constexpr std::uint64_t kTime = 1765870000;  // between 2^28 and 2^35
  std::array<std::uint8_t, 32> seed{9};
  std::array<std::uint8_t, 64> sk{};
  VerifyCode code;
};

TEST_F(Verify, SignedMessageAndText) {
  const qm::Bytes m = code.signed_message();
  // 23 bytes of label, 32 of fingerprint, 8 of tag, 16 of device id and 8 of time make 87. The
  // device key is not among them; a swapped key is caught because the signature does not verify
  // under it.
  ASSERT_EQ(m.size(), 87u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 23), "Quenmarrow-v2:verify-qr");
  // The time is signed as 8 big-endian bytes: 0x694109b0 is 1765870000.
  EXPECT_EQ(qm::text::hex(qm::ByteView(m).last(8)), "00000000694109b0");
  const std::string text = code.to_string();
  // Behind the 5-character prefix stand 253 base32 characters and 50 hyphens, enough for a
  // 158-byte record. A time outside the range noted at kTime could change this length.
  EXPECT_EQ(text.size(), 308u);
  EXPECT_EQ(text.substr(0, 5), "qm2q-");
  const auto back = VerifyCode::parse("\n " + text + " \n");
  ASSERT_TRUE(back.ok()) << back.error().debug();
  EXPECT_EQ(*back, code);
  EXPECT_TRUE(back->check(kTime).ok());
}

TEST_F(Verify, TimeWindow) {
  // The window is 60 seconds to either side, both ends included, so a clock that runs a little
  // behind is tolerated too.
  for (std::uint64_t now : {kTime - 60, kTime, kTime + 60})
    EXPECT_TRUE(code.check(now).ok()) << now;
  // One second past each end, then the extremes of the type. With unsigned arithmetic, UINT64_MAX
  // + 60 would wrap to 59, so a careless comparison could let such a value through.
  for (std::uint64_t now : {kTime - 61, kTime + 61, std::uint64_t{0}, UINT64_MAX}) {
    const auto st = code.check(now);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "malformed input: verify code expired");
  }
  // The window comes before the signature: an expired forgery says expired.
  VerifyCode forged = code;
  forged.sig[0] ^= 1;
  // One second too late, the altered signature must still give Malformed rather than BadSignature,
  // which fixes the order of the two checks.
  EXPECT_EQ(forged.check(kTime + 61).error().kind(), qm::error::Kind::Malformed);
}

TEST_F(Verify, EveryAlterationIsABadSignature) {
  // Each entry is a copy of the valid code with one thing changed. They are checked at kTime,
  // inside the window, so the signature is the sole reason to fail.
  std::vector<VerifyCode> altered;
  for (std::size_t i = 0; i < 32; ++i) {
    altered.push_back(code);
    altered.back().fingerprint[i] ^= 0x80;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    altered.push_back(code);
    altered.back().tag[i] ^= 1;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    altered.push_back(code);
    altered.back().device_id[i] ^= 1;
  }
  altered.push_back(code);
  // One second later is still within the window at kTime, so the failure shows that the time is
  // signed.
  altered.back().ts += 1;
  // Another valid key, a key that is no point, a small-order key.
  altered.push_back(code);
  // Only the public half is kept; the secret key goes into a temporary array that lives until the
  // end of the statement.
  crypto_sign_seed_keypair(altered.back().device_key.data(), std::array<std::uint8_t, 64>{}.data(),
                           std::array<std::uint8_t, 32>{10}.data());
  altered.push_back(code);
  altered.back().device_key = {2};
  altered.push_back(code);
  // The encoding of the curve's neutral element, a key under which signatures can be made to
  // verify without a secret.
  altered.back().device_key = {1};
  // Signature bits, a short and a long signature, a non-canonical S (S + L).
  altered.push_back(code);
  // Byte 5 lies in R, the first half of the signature. S, the second half, is handled in the block
  // below.
  altered.back().sig[5] ^= 4;
  altered.push_back(code);
  altered.back().sig.pop_back();
  altered.push_back(code);
  altered.back().sig.push_back(0);
  altered.push_back(code);
  altered.back().sig.clear();
  {
    VerifyCode c = code;
    // The order L of the Ed25519 base point, little-endian like S. S + L stands for the same
    // scalar, so a verifier that skips the range check would accept a second signature for the
    // same message.
    static const std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                        0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                        0,    0,    0,    0,    0,    0,    0,    0,
                                        0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    // Byte-wise addition with carry: 0xF0 + 0xED is 0x1DD, so 0xDD is stored and 1 moves on. S is
    // below L, so the sum stays under 2^254 and nothing is carried out of the last byte.
    for (std::size_t i = 0; i < 32; ++i) {
      carry += c.sig[32 + i] + kL[i];
      c.sig[32 + i] = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    altered.push_back(c);
  }
  for (const VerifyCode& c : altered) {
    const auto st = c.check(kTime);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().display(), "signature verification failed");
  }
}

TEST_F(Verify, ChangingAnyCharacterOfTheSignedFieldsInTheText) {
  // Characters 5 to 93 of the text carry only bits of fingerprint, tag and device id.
  const std::string text = code.to_string();
  int tried = 0;
  // The three fields take 56 bytes, or 448 bits, which fill 89 whole characters. The 90th mixes in
  // bits of the next field, so the loop stops before it. Hyphens are not counted.
  for (std::size_t i = 5; i < text.size() && tried < 89; ++i) {
    if (text[i] == '-') continue;
    ++tried;
    std::string t = text;
    // Swaps in another letter of the alphabet, so the text still decodes to the same number of
    // bytes and the change is left for the signature check to find.
    t[i] = t[i] == 'a' ? 'b' : 'a';
    const auto parsed = VerifyCode::parse(t);
    ASSERT_TRUE(parsed.ok()) << i;
    EXPECT_EQ(parsed->check(kTime).error().kind(), qm::error::Kind::BadSignature) << i;
  }
}

TEST_F(Verify, ParseErrors) {
  const std::string text = code.to_string();
  const std::string body = text.substr(5);
  // Unlike an invite code, a verification code is not accepted behind a link or a '#'. An empty
  // body is valid base32 for zero bytes, so it fails one stage later, as "encoding".
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "verify code prefix"},
      {"qm2q", "verify code prefix"},
      {"QM2Q-" + body, "verify code prefix"},
      {"#" + text, "verify code prefix"},
      {"https://quenmarrow.app/s#" + text, "verify code prefix"},
      {"qm2-" + body, "verify code prefix"},
      {"qm2q-" + body + "0", "base32"},
      {"qm2q-" + body.substr(0, 100) + "\n" + body.substr(100), "base32"},
      {"qm2q-", "encoding"},
      {"qm2q-" + qm::invite::b32([&] {
         qm::Bytes rec = qm::encoding::encode(code);
         // The signature is stored with its length, so with its last byte gone the record ends
         // before the announced length is reached.
         rec.pop_back();
         return rec;
       }()),
       "encoding"},
      {"qm2q-" + qm::invite::b32([&] {
         qm::Bytes rec = qm::encoding::encode(code);
         // The record itself still decodes; the extra byte is refused so that one code cannot have
         // several texts.
         rec.push_back(0);
         return rec;
       }()),
       "trailing bytes"},
  };
  for (const auto& c : cases) {
    const auto r = VerifyCode::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), std::string("malformed input: ") + c.error) << c.text;
  }
  // The signature's length is the check's concern, not the parser's.
  VerifyCode short_sig = code;
  // The shortened signature is encoded with its own length of 10, so the record is well formed.
  short_sig.sig.resize(10);
  const auto r = VerifyCode::parse(short_sig.to_string());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->check(kTime).error().kind(), qm::error::Kind::BadSignature);
}

}  // namespace

namespace {

// Real identities and bundles, made once: key generation signs with ML-DSA-65.
class WithIdentity : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share these objects and must not
  // alter them. TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    owner_ = new qm::identity::IdentityKeyPair(qm::identity::IdentityKeyPair::generate());
    other_ = new qm::identity::IdentityKeyPair(qm::identity::IdentityKeyPair::generate());
    prekeys_ = new qm::prekey::PrekeySecrets(qm::prekey::PrekeySecrets::generate(1));
  }
  static void TearDownTestSuite() {
    delete owner_;
    delete other_;
    delete prekeys_;
  }
  // Builds the code that id's owner would hand out: accept() compares the first 16 fingerprint
  // bytes with the bundle's identity. The secret is an arbitrary fixed value.
  static InviteCode code_for(const qm::identity::IdentityKeyPair& id) {
    InviteCode c;
    const auto fp = id.public_identity.fingerprint();
    std::copy_n(fp.begin(), 16, c.fp_prefix.begin());
    c.secret = {1, 2, 3, 4, 5, 6, 7, 8};
    return c;
  }
  // Both identities get bundles over the same prekeys, so what tells the bundles apart is the
  // identity that issued them.
  static qm::Bytes bundle_of(const qm::identity::IdentityKeyPair& id) {
    return prekeys_->bundle(id, 1765870000, std::nullopt).to_bytes();
  }

  static qm::identity::IdentityKeyPair* owner_;
  static qm::identity::IdentityKeyPair* other_;
  static qm::prekey::PrekeySecrets* prekeys_;
};
qm::identity::IdentityKeyPair* WithIdentity::owner_ = nullptr;
qm::identity::IdentityKeyPair* WithIdentity::other_ = nullptr;
qm::prekey::PrekeySecrets* WithIdentity::prekeys_ = nullptr;

TEST_F(WithIdentity, AcceptChecksTheBundleAndItsOwner) {
  const qm::Bytes bytes = bundle_of(*owner_);
  const auto accepted = code_for(*owner_).accept(bytes);
  ASSERT_TRUE(accepted.ok()) << accepted.error().debug();
  EXPECT_EQ(accepted->to_bytes(), bytes);

  // Someone else's valid bundle under this code.
  const auto mismatch = code_for(*owner_).accept(bundle_of(*other_));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind(), qm::error::Kind::IdentityMismatch);

  // The bundle's own failures pass through unchanged.
  qm::Bytes longer = bytes;
  longer.push_back(0);
  qm::Bytes tampered = bytes;
  // The expected bad_signature needs this byte to sit in key or signature data. If a new layout
  // put a length in the middle of the bundle, the result could become a decoding error instead.
  tampered[tampered.size() / 2] ^= 1;
  const struct {
    qm::Bytes bytes;
    qm::error::Error error;
  } cases[] = {
      {qm::Bytes{'r', 'e', 'v', 'o', 'k', 'e', 'd'}, qm::error::Error::malformed("encoding")},
      {longer, qm::error::Error::malformed("trailing bytes")},
      {tampered, qm::error::Error::bad_signature()},
  };
  for (const auto& c : cases) {
    const auto r = code_for(*owner_).accept(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error) << r.error().debug();
  }
}

TEST_F(WithIdentity, CreatedVerifyCodeNamesTheIdentityAndChecks) {
  const std::array<std::uint8_t, 8> tag = {9, 8, 7, 6, 5, 4, 3, 2};
  // Unlike the fixture above, this lets create() fill in the fields and sign, so the checks below
  // tie each field to its source in the identity.
  const VerifyCode code = VerifyCode::create(*owner_, tag, 1765870000);
  EXPECT_EQ(code.fingerprint, owner_->public_identity.fingerprint());
  EXPECT_EQ(code.device_id, owner_->public_identity.device_id);
  EXPECT_EQ(code.device_key, owner_->public_identity.device_signing.ed25519);
  EXPECT_EQ(code.tag, tag);
  EXPECT_EQ(code.sig.size(), 64u);
  const std::string text = code.to_string();
  EXPECT_EQ(text.size(), 308u);
  const auto parsed = VerifyCode::parse(text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, code);
  // The last second of the window, checked on the parsed copy, so the signature has survived the
  // trip through text.
  EXPECT_TRUE(parsed->check(1765870000 + 60).ok());
  // Another device key that is valid does not verify it.
  VerifyCode moved = code;
  // The signature stays the owner's while the key is a real one from another identity, so the
  // failure comes from the mismatch and not from a malformed key.
  moved.device_key = other_->public_identity.device_signing.ed25519;
  EXPECT_EQ(moved.check(1765870000).error().kind(), qm::error::Kind::BadSignature);
}

}  // namespace
