// The receive path of an account fed arbitrary item bodies: every outcome is a value, never a
// crash, and a kept item leaves the account as it was.
#include "account/account.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qm::account::Account* base =
      new qm::account::Account(qm::account::Account::create("fuzz", "https://mailbox.test"));
  qm::account::Account account = *base;
  const auto outcome = account.receive(qm::ByteView(data, size));
  if (!outcome && qm::encoding::encode_secret(account) != qm::encoding::encode_secret(*base))
    __builtin_trap();
  return 0;
}
