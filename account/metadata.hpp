// Removal of metadata from JPEG, PNG and WebP pictures before they are sent.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/bytes.hpp"

namespace qm::metadata {

// The picture rebuilt without comments, EXIF, XMP, text and time blocks, keeping image data,
// tables and colour profiles byte for byte (and a JPEG's EXIF orientation in a minimal EXIF
// segment). Nothing for other data and for a picture that cannot be walked from start to end;
// every read is checked against the input's length.
std::optional<Bytes> strip(ByteView data);

// The orientation entry (tag 274, type SHORT) of the first directory of TIFF data.
std::optional<std::uint16_t> exif_orientation(ByteView tiff);

}  // namespace qm::metadata
