#include "capture/pixel_layout.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace selka::capture {
namespace {

// Two pixels, red-ish (10, 20, 30) and (200, 100, 50), with a padded row of 12 bytes, in each
// layout; the 0xEE bytes are the unused fourth byte and the row padding.
TEST(PixelLayout, EveryLayoutComesOutAsRgbaWithoutPadding) {
  struct Case {
    PixelLayout layout;
    std::array<std::uint8_t, 8> pixels;
  };
  const Case cases[] = {
      {PixelLayout::RGBx, {10, 20, 30, 0xEE, 200, 100, 50, 0xEE}},
      {PixelLayout::BGRx, {30, 20, 10, 0xEE, 50, 100, 200, 0xEE}},
      {PixelLayout::xRGB, {0xEE, 10, 20, 30, 0xEE, 200, 100, 50}},
      {PixelLayout::xBGR, {0xEE, 30, 20, 10, 0xEE, 50, 100, 200}},
  };
  const std::vector<std::uint8_t> expected = {10, 20, 30, 255, 200, 100, 50, 255,
                                              10, 20, 30, 255, 200, 100, 50, 255};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> frame;
    for (int row = 0; row < 2; ++row) {
      frame.insert(frame.end(), c.pixels.begin(), c.pixels.end());
      frame.insert(frame.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    }
    frame.resize(frame.size() - 4);  // The last row needs no padding.
    auto image = to_rgba(frame, 2, 2, 12, c.layout);
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->rgba, expected) << static_cast<int>(c.layout);
  }
}

TEST(PixelLayout, FramesThatDoNotHoldTheirRowsAreRefused) {
  const std::vector<std::uint8_t> bytes(40, 0);
  struct Case {
    std::uint32_t width, height;
    std::size_t stride;
    const char* error;
  };
  const Case cases[] = {
      {0, 2, 8, "empty capture image"},
      {2, 0, 8, "empty capture image"},
      {3, 1, 8, "frame rows of 8 bytes cannot hold 3 pixels"},
      {2, 5, 12, "frame of 2 x 5 pixels with 12-byte rows holds only 40 bytes"},
  };
  for (const auto& c : cases) {
    auto image = to_rgba(bytes, c.width, c.height, c.stride, PixelLayout::BGRx);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().message, c.error);
  }
  // The last row needs no padding: three 10-byte strides and one 8-byte row fit in 40 bytes.
  EXPECT_TRUE(to_rgba(bytes, 2, 4, 10, PixelLayout::BGRx).has_value());
}

}  // namespace
}  // namespace selka::capture
