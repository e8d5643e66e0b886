/*
 * Converts a frame of four-byte pixels with padded rows into packed RGBA. The sizes are checked
 * before anything is read; the layout then becomes three byte offsets that drive a row-by-row
 * copy, with a shorter route for RGBx.
 */
#include "capture/pixel_layout.hpp"

#include <cstring>
#include <fmt/format.h>

namespace selka::capture {

Result<platform::Image> to_rgba(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                std::uint32_t height, std::size_t stride, PixelLayout layout) {
  // Has to come first: with a height of 0, the height - 1 below would wrap around.
  if (width == 0 || height == 0) return fail("empty capture image");
  const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  if (stride < row_bytes) {
    return fail(fmt::format("frame rows of {} bytes cannot hold {} pixels", stride, width));
  }
  // The last row counts without padding: 2 x 5 pixels at stride 12 need 12 x 4 + 8 = 56 bytes.
  if (bytes.size() < stride * (height - 1) + row_bytes) {
    return fail(fmt::format("frame of {} x {} pixels with {}-byte rows holds only {} bytes", width,
                            height, stride, bytes.size()));
  }
  // Source byte offsets of red, green and blue.
  std::size_t r = 0, g = 1, b = 2;
  switch (layout) {
    case PixelLayout::RGBx:
      r = 0, g = 1, b = 2;
      break;
    case PixelLayout::BGRx:
      r = 2, g = 1, b = 0;
      break;
    case PixelLayout::xRGB:
      r = 1, g = 2, b = 3;
      break;
    case PixelLayout::xBGR:
      r = 3, g = 2, b = 1;
      break;
  }
  platform::Image image{width, height, std::vector<std::uint8_t>(row_bytes * height)};
  std::uint8_t* out = image.rgba.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = bytes.data() + stride * y;
    if (layout == PixelLayout::RGBx) {
      std::memcpy(out, in, row_bytes);
      // The copy brought the unused fourth byte along, so alpha is set afterwards.
      for (std::uint32_t x = 0; x < width; ++x) out[x * 4 + 3] = 255;
      out += row_bytes;
      continue;
    }
    for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
      out[0] = in[r];
      out[1] = in[g];
      out[2] = in[b];
      out[3] = 255;
    }
  }
  return image;
}

}  // namespace selka::capture
