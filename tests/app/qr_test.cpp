// The QR writer read back by independent programs: the SVG rendered to PNG by rsvg-convert
// (librsvg) and decoded by zbarimg (zbar). The symbol sizes come from the QR code standard's
// capacity table at error correction level M, worked out by hand below.
#include "app/qr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// The standard output of a shell command, or "exit N" when it fails.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "no shell";
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return status == 0 ? out : "exit " + std::to_string(status) + ": " + out;
}

// What zbarimg reads from the SVG once rsvg-convert has drawn it.
std::string decoded(const std::string& svg) {
  const fs::path base = fs::temp_directory_path() / ("qm-qr-" + std::to_string(::getpid()));
  { std::ofstream(base.string() + ".svg", std::ios::binary) << svg; }
  const std::string rendered =
      output_of("rsvg-convert -o '" + base.string() + ".png' '" + base.string() + ".svg' 2>&1");
  std::string text = rendered.empty()
                         ? output_of("zbarimg --raw -q '" + base.string() + ".png' 2>/dev/null")
                         : "rsvg-convert: " + rendered;
  fs::remove(base.string() + ".svg");
  fs::remove(base.string() + ".png");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The drawing read back: image size, module size, and the dark modules' pixel corners.
struct Drawing {
  int side = 0, unit = 0;
  std::set<std::pair<int, int>> dark;
};
Drawing parse(const std::string& svg) {
  Drawing d;
  const std::string tail = "\"/></svg>\n";
  const std::size_t data = svg.find(" d=\"");
  std::smatch m;
  const std::string head = data == std::string::npos ? svg : svg.substr(0, data);
  const std::regex expected(
      R"re(<\?xml version="1\.0" standalone="yes"\?>\n<svg xmlns="http://www\.w3\.org/2000/svg" version="1\.1" width="(\d+)" height="\1" viewBox="0 0 \1 \1" shape-rendering="crispEdges"><rect x="0" y="0" width="\1" height="\1" fill="#eee6d8"/><path fill="#0c0b0a")re");
  EXPECT_TRUE(std::regex_match(head, m, expected)) << head;
  EXPECT_TRUE(svg.size() > tail.size() &&
              svg.compare(svg.size() - tail.size(), tail.size(), tail) == 0);
  if (m.empty() || data == std::string::npos) return d;
  d.side = std::stoi(m[1]);
  // The path: nothing but squares "M{x} {y}h{u}v{u}h-{u}z".
  const char* p = svg.c_str() + data + 4;
  const char* end = svg.c_str() + svg.size() - tail.size();
  while (p < end) {
    int x = 0, y = 0, u1 = 0, u2 = 0, u3 = 0, used = 0;
    if (std::sscanf(p, "M%d %dh%dv%dh-%dz%n", &x, &y, &u1, &u2, &u3, &used) != 5 || used == 0 ||
        u1 != u2 || u2 != u3) {
      ADD_FAILURE() << "not a square at " << std::string(p, std::min<std::size_t>(40, end - p));
      return d;
    }
    d.unit = u1;
    d.dark.insert({x, y});
    p += used;
  }
  return d;
}

void expect_symbol(const std::string& text, int modules) {
  auto svg = qr_svg(text);
  ASSERT_TRUE(svg.ok()) << svg.error().text;
  EXPECT_EQ(svg->find("style"), std::string::npos);
  const Drawing d = parse(*svg);
  // u is the least whole number with (n + 8) u >= 200.
  const int u = (200 + modules + 8 - 1) / (modules + 8);
  EXPECT_EQ(d.unit, u) << text.size();
  EXPECT_EQ(d.side, (modules + 8) * u) << text.size();
  EXPECT_GE(d.side, 200);
  // Nothing dark in the quiet zone of 4 modules; the finder patterns' corners are dark.
  for (const auto& [x, y] : d.dark) {
    EXPECT_EQ(x % u, 0);
    EXPECT_GE(x, 4 * u);
    EXPECT_GE(y, 4 * u);
    EXPECT_LT(x, (modules + 4) * u);
    EXPECT_LT(y, (modules + 4) * u);
  }
  for (const auto& corner : {std::pair{4, 4}, std::pair{modules + 3, 4}, std::pair{4, modules + 3}})
    EXPECT_TRUE(d.dark.count({corner.first * u, corner.second * u})) << text.size();
  EXPECT_EQ(decoded(*svg), text);
}

TEST(QrCode, ReadBackWithTheSizeAndQuietZoneOfTheStandard) {
  // n = 17 + 4 v for version v. Byte-mode capacities at level M: v1 14, v4 62, v5 84, v40 2331;
  // alphanumeric: v1 20.
  expect_symbol("HELLO WORLD", 21);  // alphanumeric, version 1
  expect_symbol("https://quenmarrow.app/s#qm2-abcde-fghij-klmno-pqrst-uvwxy-z2345-67abc-defg",
                37);                           // 75 bytes: more than version 4 holds, so version 5
  expect_symbol(std::string(2331, 'q'), 177);  // the most that version 40 holds
  expect_symbol(
      "gr\xc3\xbc\xc3\x9f"
      "e \xe2\x9c\x93",
      21);  // UTF-8, 10 bytes
}

TEST(QrCode, TooLongATextHasTheGeneratorsDescription) {
  EXPECT_EQ(qr_svg(std::string(2332, 'q')).error().text, "data too long");
  EXPECT_EQ(qr_svg(std::string(100000, '7') + "x").error().text, "data too long");
}

}  // namespace
}  // namespace qm::app
