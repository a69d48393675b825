#include "protocol/pad.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qm::pad {

std::size_t padded_size(std::size_t n, std::size_t minimum) {
  for (std::size_t size : kClasses)
    if (n < size && minimum <= size) return size;
  // n / kLargeBlock + 1 blocks is the smallest multiple strictly above n, without forming n + 1.
  const std::size_t blocks = n / kLargeBlock + 1;
  if (blocks > std::numeric_limits<std::size_t>::max() / kLargeBlock)
    throw std::length_error("padded size");
  return blocks * kLargeBlock;
}

namespace {

template <class Buf>
Buf pad_into(ByteView data, std::size_t minimum) {
  Buf out(padded_size(data.size(), minimum), 0);
  std::copy(data.begin(), data.end(), out.begin());
  out[data.size()] = kMarker;
  return out;
}

}  // namespace

Bytes pad(ByteView data, std::size_t minimum) {
  return pad_into<Bytes>(data, minimum);
}

secret::Bytes pad_secret(ByteView data, std::size_t minimum) {
  return pad_into<secret::Bytes>(data, minimum);
}

error::Result<ByteView> unpad(ByteView padded, const char* what) {
  // Most of an envelope is its padding: the zeros at the end are passed over a word at a time,
  // and the word that holds the last non-zero byte byte by byte.
  std::size_t end = padded.size();
  for (std::uint64_t word; end >= sizeof word; end -= sizeof word) {
    std::memcpy(&word, padded.data() + end - sizeof word, sizeof word);
    if (word != 0) break;
  }
  while (end > 0 && padded[end - 1] == 0) --end;
  if (end == 0 || padded[end - 1] != kMarker) return error::Error::malformed(what);
  return padded.first(end - 1);
}

}  // namespace qm::pad
