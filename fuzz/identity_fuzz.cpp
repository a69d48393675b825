// Public identities (with their device certificate) and identity key pair records from raw bytes.
#include "fuzz/round_trip.hpp"
#include "protocol/encoding.hpp"
#include "protocol/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ByteView in(data, size);
  auto pub = qm::error::decode_exact<qm::identity::PublicIdentity>(in);
  if (pub.ok()) {
    auto again = qm::error::decode_exact<qm::identity::PublicIdentity>(qm::encoding::encode(*pub));
    if (!again.ok() || !(*again == *pub)) __builtin_trap();
    // The lengths are fixed whatever the key bytes are. They are checked before validate runs, so
    // they must hold even for an identity that decodes but would not validate.
    if (pub->short_id().size() != 19 || pub->contact_id().size() != 64) __builtin_trap();
    // One identity on both sides still gives the full 71 characters.
    if (qm::identity::safety_number(*pub, *pub).size() != 71) __builtin_trap();
    (void)pub->validate();
  }
  fuzz_round_trip<qm::identity::IdentityKeyPair>(in);
  return 0;
}
