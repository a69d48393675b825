// Unpadding of opened plaintexts and envelopes, and padding of what comes out.
#include <algorithm>

#include "protocol/pad.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qm::ByteView in(data, size);
  auto r = qm::pad::unpad(in, "padding");
  if (!r.ok()) {
    // Each refusal must carry the caller's own label, with nothing that tells one cause from
    // another.
    if (r.error() != qm::error::Error::malformed("padding")) __builtin_trap();
    return 0;
  }
  const qm::ByteView body = *r;
  // The body is a view of the input's start, ended by the 0x80 marker, so it is at least one byte
  // shorter.
  if (body.data() != in.data() || body.size() >= in.size() || in[body.size()] != 0x80)
    __builtin_trap();
  if (!std::all_of(in.begin() + static_cast<long>(body.size()) + 1, in.end(),
                   [](std::uint8_t b) { return b == 0; }))
    __builtin_trap();
  // The first byte also picks the minimum in steps of 256: 0x03 gives 768, 0xFF gives 65280.
  const std::size_t minimum = size > 0 ? std::size_t{data[0]} << 8 : 0;
  const qm::Bytes padded = qm::pad::pad(body, minimum);
  if (padded.size() != qm::pad::padded_size(body.size(), minimum) || padded.size() < minimum ||
      padded.size() <= body.size())
    __builtin_trap();
  auto back = qm::pad::unpad(padded, "padding");
  if (!back.ok() || !std::equal(back->begin(), back->end(), body.begin(), body.end()))
    __builtin_trap();
  return 0;
}
