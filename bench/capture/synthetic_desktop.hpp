#pragma once
// The picture both capture benchmarks put on screen, so that every path encodes the same pixels.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace selka::bench {

// A desktop-like picture: a gradient wallpaper, flat window panels with title bars, lines of
// dark text-like strokes on white, and a noisy photo-like region. Deterministic.
inline std::vector<std::uint32_t> synthetic_desktop(int width, int height) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  std::mt19937 rng(12345);
  auto put = [&](int x, int y, std::uint32_t rgb) {
    if (x >= 0 && y >= 0 && x < width && y < height) {
      pixels[static_cast<std::size_t>(y) * width + x] = rgb;
    }
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto r = static_cast<std::uint32_t>(40 + 60 * x / width);
      const auto g = static_cast<std::uint32_t>(60 + 80 * y / height);
      put(x, y, (r << 16) | (g << 8) | 150);
    }
  }
  // Two "windows": a text editor and a photo viewer, each about half the screen.
  const int panel_w = width * 55 / 100;
  const int panel_h = height * 75 / 100;
  const int ex = width / 20;
  const int ey = height / 12;
  for (int y = ey; y < ey + panel_h; ++y) {
    for (int x = ex; x < ex + panel_w; ++x) {
      put(x, y, y < ey + 30 ? 0x3c3f41u : 0xfafafau);
    }
  }
  // Text: rows of glyph-sized stroke clusters.
  std::uniform_int_distribution<int> coin(0, 99);
  const int glyph = std::max(6, height / 150);
  for (int line_y = ey + 50; line_y + glyph < ey + panel_h - 10; line_y += glyph * 2) {
    const int line_end = ex + 20 + (panel_w - 40) * (50 + coin(rng) / 2) / 100;
    for (int gx = ex + 20; gx + glyph < line_end; gx += glyph) {
      if (coin(rng) < 15) continue;  // A space.
      for (int k = 0; k < glyph * 2; ++k) {
        const int px = gx + coin(rng) % (glyph - 1);
        const int py = line_y + coin(rng) % glyph;
        put(px, py, 0x202124u);
        put(px + 1, py, 0x202124u);
      }
    }
  }
  const int px0 = width * 45 / 100;
  const int py0 = height * 30 / 100;
  const int pw = width * 50 / 100;
  const int ph = height * 60 / 100;
  std::normal_distribution<double> noise(0.0, 12.0);
  for (int y = py0; y < py0 + ph; ++y) {
    for (int x = px0; x < px0 + pw; ++x) {
      if (y < py0 + 30) {
        put(x, y, 0x2b2b2bu);
        continue;
      }
      const double fx = static_cast<double>(x - px0) / pw;
      const double fy = static_cast<double>(y - py0) / ph;
      auto channel = [&](double base) {
        return static_cast<std::uint32_t>(std::clamp(base + noise(rng), 0.0, 255.0));
      };
      const std::uint32_t r = channel(120 + 100 * fx * (1 - fy));
      const std::uint32_t g = channel(90 + 120 * fy);
      const std::uint32_t b = channel(60 + 150 * (1 - fx));
      put(x, y, (r << 16) | (g << 8) | b);
    }
  }
  return pixels;
}

}  // namespace selka::bench
