// Runs ML-DSA-65 with its secrets marked undefined for valgrind memcheck, which then reports
// every conditional jump or memory address that depends on them. The library itself marks
// defined what is public by design (rho, each rejection decision, the accepted signature);
// outputs are marked defined here only where they become public. Exits non-zero when a result
// is wrong.
#include <cstdio>
#include <cstring>

#include "pqc/mldsa65.hpp"
#include "tests/pqc/ct_marks.hpp"

namespace dsa = qm::pqc::mldsa65;

namespace {

using qm::ct::public_again;
using qm::ct::secret;

constexpr const char* kProgram = "ct_mldsa";

void expect(bool ok, const char* what) {
  qm::ct::expect(ok, kProgram, what);
}

// One run over the operations on the code path now in force.
void check_path() {
  std::uint8_t seed[dsa::kSeedBytes];
  for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);

  // Key generation: the seed is secret, and so is everything of sk but rho and tr.
  std::uint8_t pk[dsa::kPublicKeyBytes], sk[dsa::kSecretKeyBytes];
  secret(seed);
  dsa::keygen(seed, pk, sk);
  public_again(pk);

  // Signing, hedged and deterministic, over messages that need different numbers of attempts:
  // the secret key and the randomness are secret.
  for (unsigned n = 0; n < 6; ++n) {
    std::uint8_t key[dsa::kSecretKeyBytes], rnd[dsa::kRandomBytes], sig[dsa::kSignatureBytes];
    std::memcpy(key, sk, sizeof key);
    for (std::size_t i = 0; i < sizeof rnd; ++i)
      rnd[i] = static_cast<std::uint8_t>(n % 2 ? i + n : 0);
    const std::uint8_t msg[4] = {'m', 's', 'g', static_cast<std::uint8_t>(n)};
    secret(key);
    secret(rnd);
    const bool signed_ok = dsa::sign(key, msg, sizeof msg, nullptr, 0, rnd, sig);
    public_again(sig);
    expect(signed_ok, "signing failed");
    expect(dsa::verify(pk, sizeof pk, msg, sizeof msg, nullptr, 0, sig, sizeof sig),
           "a signature did not verify");
  }

  // A secret key with a coefficient of s1 out of range is refused without more being revealed.
  {
    std::uint8_t key[dsa::kSecretKeyBytes], rnd[dsa::kRandomBytes] = {}, sig[dsa::kSignatureBytes];
    std::memcpy(key, sk, sizeof key);
    public_again(key);
    key[128] |= 0x0F;
    secret(key);
    expect(!dsa::sign(key, nullptr, 0, nullptr, 0, rnd, sig), "a malformed secret key was used");
  }
}

}  // namespace

int main() {
  return qm::ct::check_each_path(kProgram, check_path);
}
