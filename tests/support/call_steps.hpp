// A call id and key in hex, and a call step view of a kind: what the call tests build on.
#pragma once

#include <string>

#include "account/call.hpp"

namespace qm::test {

inline const std::string kCallId = "000102030405060708090a0b0c0d0e0f";
inline const std::string kCallKey =
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

inline call::CallView call_view(std::string kind) {
  call::CallView v;
  v.id = kCallId;
  v.kind = std::move(kind);
  return v;
}

}  // namespace qm::test
