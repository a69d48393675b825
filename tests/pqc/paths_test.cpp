// The portable and the AVX2 code give the same bytes for the same inputs: random keys, messages
// and randomness, altered and random ciphertexts and signatures, and keys with coefficients
// anywhere in their ranges. The inputs come from a fixed seed, so a failure repeats.
#include <gtest/gtest.h>

#include <random>

#include "pqc/cpu.hpp"
#include "pqc/mldsa65.hpp"
#include "pqc/mlkem768.hpp"
#include "protocol/bytes.hpp"
#include "protocol/text.hpp"

namespace {

namespace kem = qm::pqc::mlkem768;
namespace dsa = qm::pqc::mldsa65;
using qm::Bytes;

class BothPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qm::pqc::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  }
  void TearDown() override { qm::pqc::testing::force_portable(false); }

  // Runs f on the portable code, then on the AVX2 code, and returns both results.
  template <class F>
  static auto on_both(F f) {
    qm::pqc::testing::force_portable(true);
    auto portable = f();
    qm::pqc::testing::force_portable(false);
    auto avx2 = f();
    return std::make_pair(portable, avx2);
  }

  Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng_());
    return b;
  }
  std::size_t random_index(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  // An encapsulation key of random coefficients below q (ByteEncode_12) and a random rho.
  Bytes random_encaps_key() {
    Bytes ek = random_bytes(kem::kEncapsKeyBytes);
    for (std::size_t i = 0; i < kem::kEncapsKeyBytes - 32; i += 3) {
      const auto a = static_cast<unsigned>(random_index(3329));
      const auto b = static_cast<unsigned>(random_index(3329));
      ek[i] = static_cast<std::uint8_t>(a);
      ek[i + 1] = static_cast<std::uint8_t>(a >> 8 | b << 4);
      ek[i + 2] = static_cast<std::uint8_t>(b >> 4);
    }
    return ek;
  }

  std::mt19937_64 rng_{20240524};
};

std::string hex(const Bytes& b) {
  return qm::text::hex(b);
}

TEST_F(BothPaths, MlKem768) {
  for (int n = 0; n < 300; ++n) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    const Bytes seed = random_bytes(kem::kSeedBytes), m = random_bytes(kem::kMessageBytes);
    const auto keys = on_both([&] {
      Bytes ek(kem::kEncapsKeyBytes), dk(kem::kDecapsKeyBytes);
      kem::keygen(seed.data(), ek.data(), dk.data());
      return std::make_pair(ek, dk);
    });
    ASSERT_EQ(hex(keys.first.first), hex(keys.second.first));
    ASSERT_EQ(hex(keys.first.second), hex(keys.second.second));
    const Bytes& dk = keys.first.second;

    // A key from keygen and a key of random coefficients.
    for (const Bytes& ek : {keys.first.first, random_encaps_key()}) {
      const auto sent = on_both([&] {
        Bytes ct(kem::kCiphertextBytes), ss(kem::kSharedSecretBytes);
        EXPECT_TRUE(kem::encaps(ek.data(), m.data(), ct.data(), ss.data()));
        return std::make_pair(ct, ss);
      });
      ASSERT_EQ(hex(sent.first.first), hex(sent.second.first));
      ASSERT_EQ(hex(sent.first.second), hex(sent.second.second));
    }

    // The genuine ciphertext, one with a byte altered, and a random one.
    Bytes ct(kem::kCiphertextBytes), ss(kem::kSharedSecretBytes);
    kem::encaps(keys.first.first.data(), m.data(), ct.data(), ss.data());
    Bytes altered = ct;
    altered[random_index(altered.size())] ^= static_cast<std::uint8_t>(1 + random_index(255));
    for (const Bytes& c : {ct, altered, random_bytes(kem::kCiphertextBytes)}) {
      const auto got = on_both([&] {
        Bytes out(kem::kSharedSecretBytes);
        kem::decaps(dk.data(), c.data(), out.data());
        return out;
      });
      ASSERT_EQ(hex(got.first), hex(got.second));
    }
  }
}

TEST_F(BothPaths, MlDsa65) {
  for (int n = 0; n < 100; ++n) {
    SCOPED_TRACE(testing::Message() << "case " << n);
    const Bytes seed = random_bytes(dsa::kSeedBytes);
    const auto keys = on_both([&] {
      Bytes pk(dsa::kPublicKeyBytes), sk(dsa::kSecretKeyBytes);
      dsa::keygen(seed.data(), pk.data(), sk.data());
      return std::make_pair(pk, sk);
    });
    ASSERT_EQ(hex(keys.first.first), hex(keys.second.first));
    ASSERT_EQ(hex(keys.first.second), hex(keys.second.second));
    const Bytes& pk = keys.first.first;

    // The key from keygen, and the same with random t0 (any 13-bit values are valid).
    Bytes other_t0 = keys.first.second;
    const Bytes t0 = random_bytes(6 * 416);
    std::copy(t0.begin(), t0.end(), other_t0.end() - 6 * 416);
    const Bytes msg = random_bytes(random_index(100)), rnd = random_bytes(dsa::kRandomBytes);
    for (const Bytes& sk : {keys.first.second, other_t0}) {
      const auto sig = on_both([&] {
        Bytes out(dsa::kSignatureBytes);
        EXPECT_TRUE(
            dsa::sign(sk.data(), msg.data(), msg.size(), nullptr, 0, rnd.data(), out.data()));
        return out;
      });
      ASSERT_EQ(hex(sig.first), hex(sig.second));
    }

    // Verification of the genuine signature, of one with a byte altered, and under a random key.
    Bytes sig(dsa::kSignatureBytes);
    dsa::sign(keys.first.second.data(), msg.data(), msg.size(), nullptr, 0, rnd.data(), sig.data());
    Bytes altered = sig;
    altered[random_index(altered.size())] ^= static_cast<std::uint8_t>(1 + random_index(255));
    const Bytes random_pk = random_bytes(dsa::kPublicKeyBytes);
    for (const auto& [key, s] :
         {std::make_pair(pk, sig), std::make_pair(pk, altered), std::make_pair(random_pk, sig)}) {
      // Captured by name: clang 14 cannot capture structured bindings.
      const auto ok = on_both([&, &key = key, &s = s] {
        return dsa::verify(key.data(), key.size(), msg.data(), msg.size(), nullptr, 0, s.data(),
                           s.size());
      });
      EXPECT_EQ(ok.first, ok.second);
    }
    EXPECT_TRUE(dsa::verify(pk.data(), pk.size(), msg.data(), msg.size(), nullptr, 0, sig.data(),
                            sig.size()));
  }
}

}  // namespace
