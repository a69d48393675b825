// The checks shared by the three picture fuzz targets: an input long enough is forced to start
// with the format's signature, stripping never reads out of bounds (the sanitizers watch), and a
// rebuilt picture keeps its signature and grows by at most `growth` bytes. Where `idempotent` is
// set, stripping it again changes nothing. (Not for JPEG: dropping fill bytes can turn a
// following FF 00 into stuffed scan data when the picture is walked again.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "account/metadata.hpp"

inline int fuzz_strip(const std::uint8_t* data, std::size_t size, qm::ByteView signature,
                      std::size_t growth, bool idempotent) {
  qm::Bytes in(data, data + size);
  // An input shorter than the signature may be another format's (a JPEG needs three bytes); it
  // is stripped for the sanitizers' sake only.
  if (in.size() < signature.size()) {
    (void)qm::metadata::strip(in);
    return 0;
  }
  std::copy(signature.begin(), signature.end(), in.begin());
  const auto out = qm::metadata::strip(in);
  if (!out) return 0;
  if (out->size() > in.size() + growth) __builtin_trap();
  if (out->size() < signature.size() ||
      !std::equal(signature.begin(), signature.end(), out->begin()))
    __builtin_trap();
  if (!idempotent) return 0;
  const auto again = qm::metadata::strip(*out);
  if (!again || *again != *out) __builtin_trap();
  return 0;
}
