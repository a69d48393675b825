// Prekey bundles as fetched from the invite directory, and prekey secret records.
#include "fuzz/round_trip.hpp"
#include "protocol/prekey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ByteView in(data, size);
  auto decoded = qm::error::decode_exact<qm::prekey::PrekeyBundle>(in);
  auto bundle = qm::prekey::PrekeyBundle::from_bytes(in);
  // The rule runs one way. from_bytes may refuse bytes that decode_exact takes, but whatever it
  // accepts must also decode exactly, and to an equal bundle.
  if (bundle.ok() && !(decoded.ok() && *decoded == *bundle)) __builtin_trap();
  if (decoded.ok()) {
    // Compares values, so a field that to_bytes dropped would show.
    auto again = qm::error::decode_exact<qm::prekey::PrekeyBundle>(decoded->to_bytes());
    if (!again.ok() || !(*again == *decoded)) __builtin_trap();
  }
  fuzz_round_trip<qm::prekey::PrekeySecrets>(in);
  return 0;
}
