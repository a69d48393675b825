// Runs ML-KEM-768 with its secrets marked undefined for valgrind memcheck, which then reports
// every conditional jump or memory address that depends on them. Outputs are marked defined
// again only where they become public. Exits non-zero when a result is wrong.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "pqc/mlkem768.hpp"
#include "tests/pqc/ct_marks.hpp"

namespace kem = qm::pqc::mlkem768;

namespace {

using qm::ct::public_again;
using qm::ct::secret;

constexpr const char* kProgram = "ct_mlkem";

void expect(bool ok, const char* what) {
  qm::ct::expect(ok, kProgram, what);
}

// One run over the operations on the code path now in force.
void check_path() {
  std::uint8_t seed[kem::kSeedBytes], m[kem::kMessageBytes];
  for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 0; i < sizeof m; ++i) m[i] = static_cast<std::uint8_t>(i * 13 + 5);

  // Key generation: the seed d || z is secret.
  std::uint8_t ek[kem::kEncapsKeyBytes], dk[kem::kDecapsKeyBytes];
  secret(seed);
  kem::keygen(seed, ek, dk);
  public_again(ek);

  // Encapsulation: the key is public, the randomness m secret.
  std::uint8_t ct[kem::kCiphertextBytes], ss[kem::kSharedSecretBytes];
  secret(m);
  const bool encapsulated = kem::encaps(ek, m, ct, ss);
  public_again(ct);
  public_again(ss);  // only to compare below
  expect(encapsulated, "encapsulation refused a valid key");

  // Decapsulation of the genuine ciphertext and of an altered one: the key is secret, and so is
  // the ciphertext here, so that whether re-encryption matched stays undefined up to the output.
  std::uint8_t altered[kem::kCiphertextBytes];
  std::memcpy(altered, ct, sizeof ct);
  altered[100] ^= 0x01;
  for (std::uint8_t* c : {ct, altered}) {
    std::uint8_t key[kem::kDecapsKeyBytes], cipher[kem::kCiphertextBytes],
        out[kem::kSharedSecretBytes];
    std::memcpy(key, dk, sizeof key);
    std::memcpy(cipher, c, sizeof cipher);
    secret(key);
    secret(cipher);
    kem::decaps(key, cipher, out);
    public_again(out);
    const bool same = std::memcmp(out, ss, sizeof out) == 0;
    expect(same == (c == ct), c == ct ? "decapsulation gave another secret"
                                      : "an altered ciphertext was not rejected");
  }
}

}  // namespace

int main() {
  return qm::ct::check_each_path(kProgram, check_path);
}
