// Opening an account file under a fixed key: any input either fails with one of the two store
// errors or opens, and what opens seals and opens again to the same plaintext.
#include <cstddef>
#include <cstdint>

#include "account/store.hpp"

namespace {
qm::secret::Array<32> fixed_key() {
  qm::secret::Array<32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm::secret::Array<32> key = fixed_key();
  const auto seal_key = qm::store::SealKey::key(key);
  const auto r = qm::store::open_plain(qm::ByteView(data, size), seal_key);
  if (!r.ok()) {
    const auto& text = r.error().text();
    if (r.error().kind() != qm::error::Kind::Storage ||
        (text != "not a Quenmarrow store" && text != "wrong passphrase or corrupted store"))
      __builtin_trap();
    return 0;
  }
  const auto again = qm::store::seal_bytes(seal_key, *r);
  if (!again.ok()) __builtin_trap();
  const auto back = qm::store::open_plain(*again, seal_key);
  if (!back.ok() || *back != *r) __builtin_trap();
  return 0;
}
