#include "pqc/mlkem768.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocol/text.hpp"
#include "tests/pqc/paths.hpp"
#include "tests/support/vectors.hpp"
#include "tests/support/wycheproof.hpp"

// How the vectors' results map onto this interface, which takes fixed-size arrays:
// - "valid": the operation runs and reproduces every given output.
// - "invalid": inputs of the wrong length are refused before the interface is reached (the
//   callers check lengths), so such vectors are checked to have a wrong length; well-sized bad
//   keys must be refused by check_encaps_key (encaps then returns false and writes nothing) or
//   check_decaps_key. Decapsulation itself never fails: a bad ciphertext yields the
//   implicit-rejection secret, which the "valid" vectors check.
// - "acceptable" occurs in none of these files; a vector with it would fail the test, so that
//   its handling is decided when it appears.

namespace {

namespace kem = qm::pqc::mlkem768;
using nlohmann::json;
using qm::Bytes;
using qm::test::hex;

std::string text(const Bytes& b) {
  return qm::text::hex(b);
}

void expect_known_result(const nlohmann::json& t) {
  const std::string r = t["result"];
  ASSERT_TRUE(r == "valid" || r == "invalid") << "unexpected result " << r;
}

// Every known answer is checked on each code path.
class MlKem768 : public qm::test::OnEachPath {};

TEST_P(MlKem768, KeyGenFromSeed) {
  QM_LOAD_VECTORS(v, "wycheproof/mlkem_768_keygen_seed_test.json");
  const int ran = qm::test::for_each_vector(v, [&](const json&, const json& t) {
    expect_known_result(t);
    ASSERT_EQ(t["result"], "valid");
    Bytes seed = hex(t["seed"].get<std::string>());
    ASSERT_EQ(seed.size(), kem::kSeedBytes);
    Bytes ek(kem::kEncapsKeyBytes), dk(kem::kDecapsKeyBytes);
    kem::keygen(seed.data(), ek.data(), dk.data());
    EXPECT_EQ(text(ek), t["ek"].get<std::string>());
    EXPECT_EQ(text(dk), t["dk"].get<std::string>());
    EXPECT_TRUE(kem::check_encaps_key(ek.data()));
    EXPECT_TRUE(kem::check_decaps_key(dk.data()));
  });
  EXPECT_EQ(ran, 100);
}

TEST_P(MlKem768, EncapsWithFixedRandomness) {
  QM_LOAD_VECTORS(v, "wycheproof/mlkem_768_encaps_test.json");
  int valid = 0, refused = 0, wrong_length = 0;
  qm::test::for_each_vector(v, [&](const json&, const json& t) {
    expect_known_result(t);
    const bool expect_valid = t["result"] == "valid";
    Bytes ek = hex(t["ek"].get<std::string>());
    Bytes m = hex(t["m"].get<std::string>());
    ASSERT_EQ(m.size(), kem::kMessageBytes);
    if (ek.size() != kem::kEncapsKeyBytes) {
      EXPECT_FALSE(expect_valid);
      ++wrong_length;
      return;
    }
    Bytes ct(kem::kCiphertextBytes, 0x5A), ss(kem::kSharedSecretBytes, 0x5A);
    const bool ok = kem::encaps(ek.data(), m.data(), ct.data(), ss.data());
    EXPECT_EQ(kem::check_encaps_key(ek.data()), expect_valid);
    ASSERT_EQ(ok, expect_valid);
    if (ok) {
      EXPECT_EQ(text(ct), t["c"].get<std::string>());
      EXPECT_EQ(text(ss), t["K"].get<std::string>());
      ++valid;
    } else {
      // A refused key leaves the outputs untouched.
      EXPECT_EQ(ct, Bytes(kem::kCiphertextBytes, 0x5A));
      EXPECT_EQ(ss, Bytes(kem::kSharedSecretBytes, 0x5A));
      ++refused;
    }
  });
  // Including the modulus-overflow keys and the keys that are not reduced.
  EXPECT_EQ(valid, 133);
  EXPECT_EQ(refused, 112);
  EXPECT_EQ(wrong_length, 20);
}

// Key generation from the seed, then decapsulation; many ciphertexts are altered or random and
// must give the implicit-rejection secret, and the "Strcmp" ones differ from the re-encryption
// only after a zero byte.
TEST_P(MlKem768, DecapsFromSeed) {
  QM_LOAD_VECTORS(v, "wycheproof/mlkem_768_test.json");
  int valid = 0, wrong_length = 0;
  qm::test::for_each_vector(v, [&](const json&, const json& t) {
    expect_known_result(t);
    const bool expect_valid = t["result"] == "valid";
    Bytes seed = hex(t["seed"].get<std::string>());
    Bytes c = hex(t["c"].get<std::string>());
    if (seed.size() != kem::kSeedBytes || c.size() != kem::kCiphertextBytes) {
      EXPECT_FALSE(expect_valid);
      ++wrong_length;
      return;
    }
    ASSERT_TRUE(expect_valid) << "a well-sized decapsulation cannot be refused";
    Bytes ek(kem::kEncapsKeyBytes), dk(kem::kDecapsKeyBytes), ss(kem::kSharedSecretBytes);
    kem::keygen(seed.data(), ek.data(), dk.data());
    if (t.contains("ek")) {
      EXPECT_EQ(text(ek), t["ek"].get<std::string>());
    }
    kem::decaps(dk.data(), c.data(), ss.data());
    EXPECT_EQ(text(ss), t["K"].get<std::string>());
    ++valid;
  });
  EXPECT_EQ(valid, 153);
  EXPECT_EQ(wrong_length, 40);
}

// Decapsulation with a given 2400-byte key, after the key check.
TEST_P(MlKem768, DecapsWithExpandedKey) {
  QM_LOAD_VECTORS(v, "wycheproof/mlkem_768_semi_expanded_decaps_test.json");
  int valid = 0, refused = 0, wrong_length = 0;
  qm::test::for_each_vector(v, [&](const json&, const json& t) {
    expect_known_result(t);
    const bool expect_valid = t["result"] == "valid";
    Bytes dk = hex(t["dk"].get<std::string>());
    Bytes c = hex(t["c"].get<std::string>());
    if (dk.size() != kem::kDecapsKeyBytes || c.size() != kem::kCiphertextBytes) {
      EXPECT_FALSE(expect_valid);
      ++wrong_length;
      return;
    }
    ASSERT_EQ(kem::check_decaps_key(dk.data()), expect_valid);
    if (!expect_valid) {
      ++refused;
      return;
    }
    Bytes ss(kem::kSharedSecretBytes);
    kem::decaps(dk.data(), c.data(), ss.data());
    EXPECT_EQ(text(ss), t["K"].get<std::string>());
    ++valid;
  });
  EXPECT_EQ(valid, 3);
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(wrong_length, 4);
}

QM_ON_EACH_PATH(MlKem768);

}  // namespace
