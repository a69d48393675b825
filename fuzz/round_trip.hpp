// The check shared by the record fuzz targets: whatever decodes exactly encodes to bytes that
// decode again to a record with the same encoding. The wiping encoder serves secret records and
// public ones alike.
#pragma once

#include "protocol/bytes.hpp"
#include "protocol/encoding.hpp"
#include "protocol/error.hpp"

template <class T>
void fuzz_round_trip(qm::ByteView in) {
  auto decoded = qm::error::decode_exact<T>(in);
  if (!decoded.ok()) return;
  const auto once = qm::encoding::encode_secret(*decoded);
  auto again = qm::error::decode_exact<T>(once);
  if (!again.ok() || qm::encoding::encode_secret(*again) != once) __builtin_trap();
}
