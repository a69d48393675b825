#include "pqc/mldsa65.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "protocol/bytes.hpp"
#include "protocol/text.hpp"
#include "tests/pqc/paths.hpp"
#include "tests/support/vectors.hpp"
#include "tests/support/wycheproof.hpp"

namespace {

namespace mldsa = qm::pqc::mldsa65;
using qm::Bytes;
using qm::test::hex;

using PublicKey = std::array<std::uint8_t, mldsa::kPublicKeyBytes>;
using SecretKey = std::array<std::uint8_t, mldsa::kSecretKeyBytes>;
using Signature = std::array<std::uint8_t, mldsa::kSignatureBytes>;
using Random = std::array<std::uint8_t, mldsa::kRandomBytes>;

std::string hex_of(const std::uint8_t* p, std::size_t n) {
  return qm::text::hex(qm::ByteView(p, n));
}

// A hex field of a test or group; absent and null fields (a group without a public key) are empty.
Bytes field(const nlohmann::json& t, const char* name) {
  return t.contains(name) && t[name].is_string() ? hex(t[name].get<std::string>()) : Bytes{};
}

// Runs one signing vector with the secret key sk and checks the result, then verifies it.
void check_signing(const SecretKey& sk, const Bytes& pk, const nlohmann::json& t) {
  const bool valid = t["result"] == "valid";
  Random rnd{};  // deterministic unless the vector gives the randomness
  if (t.contains("rnd")) {
    const Bytes r = field(t, "rnd");
    ASSERT_EQ(r.size(), rnd.size());
    std::copy(r.begin(), r.end(), rnd.begin());
  }
  const Bytes expected = field(t, "sig");
  Signature sig{};
  if (t.contains("msg")) {
    const Bytes msg = field(t, "msg");
    const Bytes ctx = field(t, "ctx");
    const bool ok = mldsa::sign(sk.data(), msg.data(), msg.size(), ctx.data(), ctx.size(),
                                rnd.data(), sig.data());
    ASSERT_EQ(ok, valid);
    if (!valid) return;
    EXPECT_EQ(hex_of(sig.data(), sig.size()), qm::text::hex(expected));
    EXPECT_TRUE(mldsa::verify(pk.data(), pk.size(), msg.data(), msg.size(), ctx.data(), ctx.size(),
                              sig.data(), sig.size()));
  }
  if (t.contains("mu")) {
    const Bytes mu = field(t, "mu");
    ASSERT_EQ(mu.size(), mldsa::kMuBytes);
    const bool ok = mldsa::sign_mu(sk.data(), mu.data(), rnd.data(), sig.data());
    ASSERT_EQ(ok, valid);
    if (!valid) return;
    EXPECT_EQ(hex_of(sig.data(), sig.size()), qm::text::hex(expected));
    EXPECT_TRUE(mldsa::verify_mu(pk.data(), pk.size(), mu.data(), sig.data(), sig.size()));
  }
}

// Every known answer is checked on each code path.
class MlDsa65 : public qm::test::OnEachPath {};

TEST_P(MlDsa65, KeyGenerationAndSigningFromSeed) {
  QM_LOAD_VECTORS(v, "wycheproof/mldsa_65_sign_seed_test.json");
  int run = 0;
  const nlohmann::json* keyed = nullptr;  // the group whose key pair is in pk and sk
  PublicKey pk{};
  SecretKey sk{};
  qm::test::for_each_vector(v, [&](const nlohmann::json& g, const nlohmann::json& t) {
    const Bytes seed = field(g, "privateSeed");
    if (seed.size() != mldsa::kSeedBytes) {
      // The interface takes exactly 32 bytes; other lengths cannot reach key generation.
      EXPECT_EQ(t["result"], "invalid");
      return;
    }
    if (keyed != &g) {
      mldsa::keygen(seed.data(), pk.data(), sk.data());
      ASSERT_EQ(hex_of(pk.data(), pk.size()), qm::text::hex(field(g, "publicKey")));
      keyed = &g;
    }
    check_signing(sk, field(g, "publicKey"), t);
    ++run;
  });
  EXPECT_GT(run, 90);
}

TEST_P(MlDsa65, SigningFromExpandedSecretKey) {
  QM_LOAD_VECTORS(v, "wycheproof/mldsa_65_sign_noseed_test.json");
  int run = 0;
  qm::test::for_each_vector(v, [&](const nlohmann::json& g, const nlohmann::json& t) {
    const Bytes sk_bytes = field(g, "privateKey");
    if (sk_bytes.size() != mldsa::kSecretKeyBytes) {
      EXPECT_EQ(t["result"], "invalid");
      return;
    }
    SecretKey sk{};
    std::copy(sk_bytes.begin(), sk_bytes.end(), sk.begin());
    check_signing(sk, field(g, "publicKey"), t);
    ++run;
  });
  EXPECT_GT(run, 70);
}

TEST_P(MlDsa65, Verification) {
  QM_LOAD_VECTORS(v, "wycheproof/mldsa_65_verify_test.json");
  const int run =
      qm::test::for_each_vector(v, [&](const nlohmann::json& g, const nlohmann::json& t) {
        const Bytes pk = field(g, "publicKey");
        const Bytes msg = field(t, "msg");
        const Bytes ctx = field(t, "ctx");
        const Bytes sig = field(t, "sig");
        EXPECT_EQ(mldsa::verify(pk.data(), pk.size(), msg.data(), msg.size(), ctx.data(),
                                ctx.size(), sig.data(), sig.size()),
                  t["result"] == "valid");
      });
  EXPECT_GT(run, 200);
}

QM_ON_EACH_PATH(MlDsa65);

// A key pair and one signature shared by the tests below.
class MlDsa65Signed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, mldsa::kSeedBytes> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
    mldsa::keygen(seed.data(), pk.data(), sk.data());
    rnd.fill(0x5A);
    ASSERT_TRUE(sign(msg, ctx, rnd, sig));
  }
  bool sign(const Bytes& m, const Bytes& c, const Random& r, Signature& out) const {
    return mldsa::sign(sk.data(), m.data(), m.size(), c.data(), c.size(), r.data(), out.data());
  }
  bool verify(const Bytes& m, const Bytes& c, const std::uint8_t* s, std::size_t s_len,
              std::size_t pk_len = mldsa::kPublicKeyBytes) const {
    return mldsa::verify(pk.data(), pk_len, m.data(), m.size(), c.data(), c.size(), s, s_len);
  }

  PublicKey pk{};
  SecretKey sk{};
  Random rnd{};
  Bytes msg = Bytes{'s', 'i', 'g', 'n', 'e', 'd'};
  Bytes ctx = Bytes{'c', 't', 'x'};
  Signature sig{};
};

TEST_F(MlDsa65Signed, VerifiesOnlyTheSignedMessageContextAndLengths) {
  EXPECT_TRUE(verify(msg, ctx, sig.data(), sig.size()));
  EXPECT_FALSE(verify(Bytes{'s', 'i', 'g', 'n', 'e', 'D'}, ctx, sig.data(), sig.size()));
  EXPECT_FALSE(verify(msg, Bytes{}, sig.data(), sig.size()));
  EXPECT_FALSE(verify(msg, ctx, sig.data(), sig.size() - 1));
  EXPECT_FALSE(verify(msg, ctx, sig.data(), sig.size(), mldsa::kPublicKeyBytes - 1));
  for (std::size_t at : {std::size_t{0}, std::size_t{47}, std::size_t{48}, std::size_t{3247},
                         mldsa::kSignatureBytes - 1}) {
    Signature bad = sig;
    bad[at] ^= 0x01;
    EXPECT_FALSE(verify(msg, ctx, bad.data(), bad.size())) << "byte " << at;
  }
}

TEST_F(MlDsa65Signed, HedgedSignaturesDifferAndDeterministicOnesRepeat) {
  Signature again{};
  Random other = rnd;
  other[31] ^= 1;
  ASSERT_TRUE(sign(msg, ctx, other, again));
  EXPECT_NE(again, sig);
  EXPECT_TRUE(verify(msg, ctx, again.data(), again.size()));
  ASSERT_TRUE(sign(msg, ctx, rnd, again));
  EXPECT_EQ(again, sig);
}

TEST_F(MlDsa65Signed, PureSigningIsSignInternalOnTheWrappedMessage) {
  // M' = 0 || |ctx| || ctx || M
  Bytes mprime{0, static_cast<std::uint8_t>(ctx.size())};
  mprime.insert(mprime.end(), ctx.begin(), ctx.end());
  mprime.insert(mprime.end(), msg.begin(), msg.end());
  Signature internal{};
  ASSERT_TRUE(
      mldsa::sign_internal(sk.data(), mprime.data(), mprime.size(), rnd.data(), internal.data()));
  EXPECT_EQ(internal, sig);
  EXPECT_TRUE(mldsa::verify_internal(pk.data(), pk.size(), mprime.data(), mprime.size(), sig.data(),
                                     sig.size()));
  EXPECT_FALSE(
      mldsa::verify_internal(pk.data(), pk.size(), msg.data(), msg.size(), sig.data(), sig.size()));
}

TEST_F(MlDsa65Signed, ContextOfAtMost255Bytes) {
  Signature out{};
  EXPECT_TRUE(sign(msg, Bytes(255, 7), rnd, out));
  EXPECT_TRUE(verify(msg, Bytes(255, 7), out.data(), out.size()));
  EXPECT_FALSE(sign(msg, Bytes(256, 7), rnd, out));
  EXPECT_FALSE(verify(msg, Bytes(256, 7), out.data(), out.size()));
}

}  // namespace
