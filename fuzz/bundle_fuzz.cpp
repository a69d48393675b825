// Prekey bundles as fetched from the invite directory, and prekey secret records.
#include "core/encoding.hpp"
#include "core/prekey.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ByteView in(data, size);
  auto decoded = qm::error::decode_exact<qm::prekey::PrekeyBundle>(in);
  auto bundle = qm::prekey::PrekeyBundle::from_bytes(in);
  if (bundle.ok() && !(decoded.ok() && *decoded == *bundle)) __builtin_trap();
  if (decoded.ok()) {
    auto again = qm::error::decode_exact<qm::prekey::PrekeyBundle>(decoded->to_bytes());
    if (!again.ok() || !(*again == *decoded)) __builtin_trap();
  }
  auto secrets = qm::error::decode_exact<qm::prekey::PrekeySecrets>(in);
  if (secrets.ok()) {
    const auto bytes = qm::encoding::encode_secret(*secrets);
    auto again = qm::error::decode_exact<qm::prekey::PrekeySecrets>(bytes);
    if (!again.ok() || qm::encoding::encode_secret(*again) != bytes) __builtin_trap();
  }
  return 0;
}
