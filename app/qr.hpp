// A text as a QR code drawn in SVG, for the page to show as it stands: presentation attributes
// only, since the page's security policy drops style attributes.
#pragma once

#include <string>
#include <string_view>

#include "protocol/error.hpp"

namespace qm::app {

// The generator's description of why a text could not be drawn.
struct QrFailure {
  std::string text;
};

// The text's UTF-8 bytes as a QR code (never a micro QR code) of the smallest version that
// holds them at error correction level M, with a quiet zone of 4 modules, u-by-u pixel modules
// where u is the least whole number with (n + 8) * u >= 200 for n modules a side, dark
// "#0c0b0a" on light "#eee6d8". The generator's description of a failure: "data too long" for a
// text that no version holds.
error::Result<std::string, QrFailure> qr_svg(std::string_view text);

}  // namespace qm::app
