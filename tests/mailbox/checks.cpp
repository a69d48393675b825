#include "tests/mailbox/checks.hpp"

#include <sodium.h>

#include "core/kdf.hpp"

namespace qm::test::mailbox {

namespace {

void append_be64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

unsigned leading_zero_bits(const kdf::Digest& h) {
  unsigned n = 0;
  for (std::uint8_t byte : h) {
    if (byte != 0) return n + static_cast<unsigned>(__builtin_clz(byte)) - 24;
    n += 8;
  }
  return n;
}

}  // namespace

Name inbox_of(ByteView public_key) {
  return kdf::sha256({as_bytes("Quenmarrow-v2:inbox"), public_key});
}

bool proof_of_work_ok(const Name& target, const Name& body_hash, std::uint64_t counter,
                      unsigned difficulty) {
  Bytes n;
  append_be64(n, counter);
  return leading_zero_bits(kdf::sha256({as_bytes("Quenmarrow-v2:pow"), target, body_hash, n})) >=
         difficulty;
}

bool signature_ok(std::string_view label, ByteView public_key, std::uint64_t time,
                  std::span<const std::uint64_t> ids, ByteView signature) {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
    return false;
  Bytes message(label.begin(), label.end());
  message.insert(message.end(), public_key.begin(), public_key.end());
  append_be64(message, time);
  for (std::uint64_t id : ids) append_be64(message, id);
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace qm::test::mailbox
