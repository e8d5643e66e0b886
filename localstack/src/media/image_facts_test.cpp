#include "media/image_facts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>

namespace localstack {
namespace {

// Encodes a width x height JPEG whose left half is `left` and right half `right` (RGB).
std::string make_jpeg(int width, int height, std::array<unsigned char, 3> left, std::array<unsigned char, 3> right) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  for (int x = 0; x < width; ++x) {
    const auto& px = x < width / 2 ? left : right;
    std::copy(px.begin(), px.end(), row.begin() + x * 3);
  }
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

TEST(ImageFacts, MeasuresSizeBrightnessAndDominantColour) {
  struct Case {
    std::array<unsigned char, 3> colour;
    const char* key;
    double min_brightness, max_brightness;
  } cases[] = {
      {{20, 60, 200}, "blue", 40, 90},    {{250, 250, 250}, "white", 240, 255}, {{5, 5, 5}, "black", 0, 15},
      {{30, 180, 40}, "green", 100, 140}, {{220, 30, 30}, "red", 70, 110},
  };
  for (const auto& c : cases) {
    auto facts = jpeg_facts(make_jpeg(1920, 1080, c.colour, c.colour));
    ASSERT_TRUE(facts) << facts.error().message;
    EXPECT_EQ(facts->width, 1920);
    EXPECT_EQ(facts->height, 1080);
    EXPECT_EQ(facts->colour_key, c.key);
    EXPECT_GE(facts->brightness, c.min_brightness) << c.key;
    EXPECT_LE(facts->brightness, c.max_brightness) << c.key;
    EXPECT_EQ(facts->signature.size(), 16u * 9u * 3u);
  }
}

TEST(ImageFacts, SignatureTellsChangedScreensFromRecompressedOnes) {
  auto a = jpeg_facts(make_jpeg(640, 360, {200, 200, 200}, {30, 30, 30}));
  auto a_again = jpeg_facts(make_jpeg(640, 360, {201, 200, 199}, {30, 31, 30}));
  auto swapped = jpeg_facts(make_jpeg(640, 360, {30, 30, 30}, {200, 200, 200}));
  ASSERT_TRUE(a && a_again && swapped);
  EXPECT_LT(signature_distance(a->signature, a_again->signature), 3.0);
  EXPECT_GT(signature_distance(a->signature, swapped->signature), 100.0);
  EXPECT_EQ(signature_distance(a->signature, {}), 255.0);
}

TEST(ImageFacts, RefusesDataThatIsNotAJpeg) {
  std::string jpeg = make_jpeg(64, 64, {1, 2, 3}, {1, 2, 3});
  for (const std::string& bad :
       {std::string(), std::string("GIF89a......"), jpeg.substr(0, 100), std::string("\xff\xd8\xff\xe0", 4)}) {
    EXPECT_FALSE(jpeg_facts(bad));
  }
}

}  // namespace
}  // namespace localstack
