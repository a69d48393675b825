#include "shell/icon.hpp"

#include <algorithm>
#include <cmath>

namespace qm::icon {

namespace {

struct Colour {
  float r, g, b;
};

struct Point {
  float x, y;
};

// Distance from p to the segment a-b.
float segment_distance(Point p, Point a, Point b) {
  float dx = b.x - a.x, dy = b.y - a.y;
  float t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Signed distance to a square of side 1 with rounded corners of radius r (negative inside).
float rounded_square(Point p, float r) {
  float qx = std::abs(p.x - 0.5f) - (0.5f - r), qy = std::abs(p.y - 0.5f) - (0.5f - r);
  return std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - r;
}

Point along(Point a, Point b, float t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// Coordinates of the picture in units of its side, y downwards.
constexpr Colour kBackground{0.075f, 0.078f, 0.090f};
constexpr Colour kStroke{0.925f, 0.918f, 0.894f};
constexpr Colour kDisc{1.0f, 0.322f, 0.180f};
constexpr Point kFrom{0.25f, 0.75f};
constexpr Point kDiscCentre{0.68f, 0.32f};
constexpr float kDiscRadius = 0.13f;
constexpr float kCorner = 0.22f;
constexpr float kStrokeHalfWidth = 0.042f;
constexpr float kSideHalfWidth = 0.028f;
constexpr float kSideOffset = 0.15f;
constexpr float kSideAlpha = 0.4f;

// The colour and coverage of one point of the picture.
void sample(Point p, Colour& c, float& alpha) {
  if (rounded_square(p, kCorner) > 0) {
    alpha = 0;
    return;
  }
  alpha = 1;
  c = kBackground;
  auto paint = [&c](const Colour& top, float a) {
    c = {c.r + (top.r - c.r) * a, c.g + (top.g - c.g) * a, c.b + (top.b - c.b) * a};
  };
  // The side strokes: shifted perpendicular to the main stroke, and shorter at both ends.
  float dx = kDiscCentre.x - kFrom.x, dy = kDiscCentre.y - kFrom.y, len = std::hypot(dx, dy);
  Point normal{-dy / len, dx / len};
  for (float side : {-1.0f, 1.0f}) {
    Point shift{normal.x * kSideOffset * side, normal.y * kSideOffset * side};
    Point a = along(kFrom, kDiscCentre, 0.18f), b = along(kFrom, kDiscCentre, 0.78f);
    a = {a.x + shift.x, a.y + shift.y};
    b = {b.x + shift.x, b.y + shift.y};
    if (segment_distance(p, a, b) <= kSideHalfWidth) paint(kStroke, kSideAlpha);
  }
  if (segment_distance(p, kFrom, kDiscCentre) <= kStrokeHalfWidth) paint(kStroke, 1);
  if (std::hypot(p.x - kDiscCentre.x, p.y - kDiscCentre.y) <= kDiscRadius) paint(kDisc, 1);
}

}  // namespace

Bytes draw(unsigned size) {
  constexpr int kSamples = 8;  // per axis and pixel, for smooth edges
  Bytes out(std::size_t{size} * size * 4);
  for (unsigned y = 0; y < size; ++y)
    for (unsigned x = 0; x < size; ++x) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          Point p{(x + (sx + 0.5f) / kSamples) / size, (y + (sy + 0.5f) / kSamples) / size};
          Colour c{};
          float alpha;
          sample(p, c, alpha);
          r += c.r * alpha, g += c.g * alpha, b += c.b * alpha, a += alpha;
        }
      std::uint8_t* px = &out[(std::size_t{y} * size + x) * 4];
      auto channel = [](float v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
      };
      // Colours are averaged over the covered samples only, so edges do not darken.
      px[0] = channel(a > 0 ? r / a : 0);
      px[1] = channel(a > 0 ? g / a : 0);
      px[2] = channel(a > 0 ? b / a : 0);
      px[3] = channel(a / (kSamples * kSamples));
    }
  return out;
}

}  // namespace qm::icon
