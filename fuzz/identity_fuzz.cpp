// Public identities (with their device certificate) and identity key pair records from raw bytes.
#include "core/encoding.hpp"
#include "core/identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ByteView in(data, size);
  auto pub = qm::error::decode_exact<qm::identity::PublicIdentity>(in);
  if (pub.ok()) {
    auto again = qm::error::decode_exact<qm::identity::PublicIdentity>(qm::encoding::encode(*pub));
    if (!again.ok() || !(*again == *pub)) __builtin_trap();
    if (pub->short_id().size() != 19 || pub->contact_id().size() != 64) __builtin_trap();
    if (qm::identity::safety_number(*pub, *pub).size() != 71) __builtin_trap();
    (void)pub->validate();
  }
  auto pair = qm::error::decode_exact<qm::identity::IdentityKeyPair>(in);
  if (pair.ok()) {
    const auto bytes = qm::encoding::encode_secret(*pair);
    auto again = qm::error::decode_exact<qm::identity::IdentityKeyPair>(bytes);
    if (!again.ok() || qm::encoding::encode_secret(*again) != bytes) __builtin_trap();
  }
  return 0;
}
