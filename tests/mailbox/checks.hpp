// What the test mailbox server checks in a request, computed on its own from the protocol's
// definitions (never through the client's code), so that a client fault shows as a refusal.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.hpp"

namespace qm::test::mailbox {

using Name = std::array<std::uint8_t, 32>;  // an inbox id, directory key or file id

// SHA-256("Quenmarrow-v2:inbox" || public key): the inbox that a request's key names.
Name inbox_of(ByteView public_key);

// Leading zero bits of SHA-256("Quenmarrow-v2:pow" || target || body_hash || counter, the
// counter as 8 bytes big-endian), compared with `difficulty`; body_hash = SHA-256(body).
bool proof_of_work_ok(const Name& target, const Name& body_hash, std::uint64_t counter,
                      unsigned difficulty);

// The Ed25519 signature of `public_key` over label || public key || time || ids (each number 8
// bytes big-endian), checked strictly.
bool signature_ok(std::string_view label, ByteView public_key, std::uint64_t time,
                  std::span<const std::uint64_t> ids, ByteView signature);

}  // namespace qm::test::mailbox
