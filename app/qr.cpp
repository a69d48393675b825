#include "app/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <new>

namespace qm::app {

namespace {

constexpr int kQuietZone = 4;
constexpr int kLeastSide = 200;
constexpr const char* kDark = "#0c0b0a";
constexpr const char* kLight = "#eee6d8";

struct CodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using Code = std::unique_ptr<QRcode, CodeFree>;

QrFailure failure(int code) {
  switch (code) {
    case ERANGE:
      return {"data too long"};
    case ENOMEM:
      throw std::bad_alloc();
    case EINVAL:
      return {"invalid input"};
    default:
      return {"the QR code could not be made"};
  }
}

}  // namespace

error::Result<std::string, QrFailure> qr_svg(std::string_view text) {
  if (text.size() > INT_MAX) return failure(ERANGE);
  errno = 0;
  // The string form lets the generator pick numeric and alphanumeric segments; it stops at a
  // NUL, so a text holding one goes in bytes alone.
  const bool has_nul = text.find('\0') != std::string_view::npos;
  const std::string terminated(has_nul ? std::string_view() : text);
  Code code(has_nul ? QRcode_encodeData(static_cast<int>(text.size()),
                                        reinterpret_cast<const unsigned char*>(text.data()), 0,
                                        QR_ECLEVEL_M)
                    : QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return failure(errno);

  const int n = code->width;
  const int modules = n + 2 * kQuietZone;
  const int u = (kLeastSide + modules - 1) / modules;
  const std::string side = std::to_string(modules * u);
  const std::string unit = std::to_string(u);
  std::string svg = "<?xml version=\"1.0\" standalone=\"yes\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + side +
         "\" height=\"" + side + "\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\">";
  svg += "<rect x=\"0\" y=\"0\" width=\"" + side + "\" height=\"" + side + "\" fill=\"" + kLight +
         "\"/>";
  svg += "<path fill=\"";
  svg += kDark;
  svg += "\" d=\"";
  const std::string square = "h" + unit + "v" + unit + "h-" + unit + "z";
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      if (!(code->data[y * n + x] & 1)) continue;  // bit 0: dark module
      svg += "M" + std::to_string((x + kQuietZone) * u) + " " +
             std::to_string((y + kQuietZone) * u) + square;
    }
  svg += "\"/></svg>\n";
  return svg;
}

}  // namespace qm::app
