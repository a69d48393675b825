// The account record inside an account file: arbitrary plaintext sealed under a fixed key either
// is refused as unreadable or opens (in any of its layouts) to an account that seals and opens
// again to the same record.
#include <cstddef>
#include <cstdint>

#include "account/account.hpp"

namespace {
qm::secret::Array<32> fixed_key() {
  qm::secret::Array<32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm::secret::Array<32> key = fixed_key();
  const auto seal_key = qm::store::SealKey::key(key);
  const auto file = qm::store::seal_bytes(seal_key, qm::ByteView(data, size));
  if (!file.ok()) __builtin_trap();
  const auto opened = qm::account::Account::open(*file, seal_key);
  if (!opened.ok()) {
    if (opened.error().kind() != qm::error::Kind::Storage) __builtin_trap();
    return 0;
  }
  const auto again = opened->seal(seal_key);
  if (!again.ok()) __builtin_trap();
  const auto back = qm::account::Account::open(*again, seal_key);
  if (!back.ok() || qm::encoding::encode_secret(*back) != qm::encoding::encode_secret(*opened))
    __builtin_trap();
  return 0;
}
