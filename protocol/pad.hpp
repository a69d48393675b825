// Padding to a short list of size classes, so that sealed and sent lengths reveal little.
//
// Padded form: the data, the marker byte 0x80, then zero bytes up to the chosen size. The data may
// end in any bytes; the marker is the last non-zero byte of the padded form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/secret.hpp"

namespace qm::pad {

// The size classes in order; beyond the last, multiples of kLargeBlock.
inline constexpr std::size_t kClasses[] = {256, 1024, 2048, 4096, 16384, 65536};
inline constexpr std::size_t kLargeBlock = 65536;
inline constexpr std::uint8_t kMarker = 0x80;

// The length of the padded form of n data bytes with the given minimum: the first class above n
// and at least the minimum, else the smallest multiple of kLargeBlock above n.
std::size_t padded_size(std::size_t n, std::size_t minimum);

// The padded form, allocated once at its final size.
Bytes pad(ByteView data, std::size_t minimum);
// The same into a buffer that wipes itself, for plaintext that is about to be sealed.
secret::Bytes pad_secret(ByteView data, std::size_t minimum);

// The data inside a padded form, as a view into `padded`. Fails with Malformed `what` (a fixed
// text chosen by the caller) when nothing but zeros is there or the last non-zero byte is not
// the marker. The size is not checked against the classes.
error::Result<ByteView> unpad(ByteView padded, const char* what);

}  // namespace qm::pad
