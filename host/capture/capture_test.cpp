#include "capture/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/capture_support.hpp"
#include "testing/fake_capture.hpp"

namespace selka::capture {
namespace {

using platform::Image;
using testing::decode_frame_base64;
using testing::decode_jpeg;

// ---------------------------------------------------------------------------------------------
// Blank test

Image with_near_black(std::size_t pixels, std::size_t near_black) {
  Image image{static_cast<std::uint32_t>(pixels), 1, std::vector<std::uint8_t>(pixels * 4, 0)};
  for (std::size_t i = near_black; i < pixels; ++i) {
    image.rgba[i * 4] = 200;  // A clearly visible pixel.
  }
  return image;
}

TEST(BlankTest, ShareOfNearBlackPixelsDecides) {
  struct Case {
    const char* name;
    std::size_t pixels;
    std::size_t near_black;
    bool blank;
  };
  const Case cases[] = {
      {"exactly 99.5 % of 1000", 1000, 995, true},
      {"one pixel fewer of 1000", 1000, 994, false},
      {"exactly 99.5 % of 200", 200, 199, true},
      {"one pixel fewer of 200", 200, 198, false},
      {"exactly 99.5 % of a 1920 x 1080 screen", 1920 * 1080, 2063232, true},
      {"one pixel fewer of a 1920 x 1080 screen", 1920 * 1080, 2063231, false},
      {"all near-black", 64, 64, true},
      {"a single black pixel", 1, 1, true},
      {"a single visible pixel", 1, 0, false},
      {"no near-black pixel", 50, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blank(with_near_black(c.pixels, c.near_black)), c.blank) << c.name;
  }
}

TEST(BlankTest, NearBlackLimitIsSevenPerChannelAndAlphaNeverMatters) {
  struct Case {
    std::array<std::uint8_t, 4> pixel;
    bool near_black;
  };
  const Case cases[] = {
      {{7, 7, 7, 255}, true},  {{0, 0, 0, 0}, true},    {{7, 7, 7, 0}, true},
      {{8, 0, 0, 255}, false}, {{0, 8, 0, 255}, false}, {{0, 0, 8, 255}, false},
      {{8, 0, 0, 0}, false},   {{0, 0, 0, 255}, true},
  };
  for (const auto& c : cases) {
    Image image{1, 1, {c.pixel.begin(), c.pixel.end()}};
    EXPECT_EQ(is_blank(image), c.near_black) << int{c.pixel[0]} << "," << int{c.pixel[1]} << ","
                                             << int{c.pixel[2]} << "," << int{c.pixel[3]};
  }
}

TEST(BlankTest, ImageWithoutPixelsIsNotBlank) {
  EXPECT_FALSE(is_blank(Image{}));
  EXPECT_FALSE(is_blank(Image{0, 10, {}}));
}

// ---------------------------------------------------------------------------------------------
// base64

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), encoded) << plain;
  }
}

TEST(Base64, UsesStandardAlphabetWithoutLineBreaksAndRoundTrips) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  bytes[0] = 0xfb;  // Bits that map to '+' and '/' in the standard alphabet.
  bytes[1] = 0xff;
  bytes[2] = 0xbf;
  const std::string text = base64_encode(bytes);
  EXPECT_EQ(text.substr(0, 4), "+/+/");
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos);
  EXPECT_EQ(text.size(), 1336u);
  EXPECT_EQ(testing::base64_decode(text), bytes);
}

// ---------------------------------------------------------------------------------------------
// JPEG format, checked byte by byte

// The standard tables of ITU-T T.81, Annex K, in natural (row-major) order.
constexpr std::array<int, 64> kStdLuminanceQuant = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kStdChrominanceQuant = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of each zig-zag index; DQT segments list entries in zig-zag order.
constexpr std::array<int, 64> kZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

struct HuffmanTable {
  std::array<int, 16> bits;
  std::vector<int> values;
};
const std::map<int, HuffmanTable>& standard_huffman_tables() {
  // Keyed by the DHT class/id byte: 0x00 DC luminance, 0x01 DC chrominance, 0x10 AC luminance,
  // 0x11 AC chrominance.
  static const std::map<int, HuffmanTable> tables = {
      {0x00,
       {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}},
      {0x01,
       {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}},
      {0x10,
       {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
        {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
         0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
         0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
         0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
         0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
         0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
         0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
         0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
         0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
         0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
         0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}}},
      {0x11,
       {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
        {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
         0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
         0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
         0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
         0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
         0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
         0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
         0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
         0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
         0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
         0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa}}},
  };
  return tables;
}

struct Segment {
  std::uint8_t marker;
  std::vector<std::uint8_t> body;  // Without the length field.
};

// Splits a JPEG file into its marker segments up to and including SOS; `scan_end` receives the
// offset just past the entropy-coded data (where EOI must start).
std::vector<Segment> split_segments(const std::vector<std::uint8_t>& file, std::size_t& scan_end) {
  std::vector<Segment> segments;
  std::size_t i = 2;
  while (i + 4 <= file.size()) {
    if (file[i] != 0xff) {
      ADD_FAILURE() << "expected a marker at offset " << i;
      return segments;
    }
    const std::uint8_t marker = file[i + 1];
    const std::size_t length = (std::size_t{file[i + 2]} << 8) | file[i + 3];
    segments.push_back({marker,
                        {file.begin() + static_cast<std::ptrdiff_t>(i + 4),
                         file.begin() + static_cast<std::ptrdiff_t>(i + 2 + length)}});
    i += 2 + length;
    if (marker == 0xda) break;
  }
  // Entropy-coded data: 0xff is followed by 0x00 (stuffing) or a restart/end marker.
  while (i + 1 < file.size()) {
    if (file[i] == 0xff && file[i + 1] != 0x00) break;
    ++i;
  }
  scan_end = i;
  return segments;
}

Image test_pattern(std::uint32_t width, std::uint32_t height) {
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.rgba.data() + (std::size_t{y} * width + x) * 4;
      // Left half red, right half blue; alpha varies and must not leak into the colours.
      const bool left = x < width / 2;
      p[0] = left ? 220 : 20;
      p[1] = 30;
      p[2] = left ? 20 : 210;
      p[3] = static_cast<std::uint8_t>(x * 3);
    }
  }
  return image;
}

TEST(EncodeJpeg, WritesBaselineJfif12WithFullChromaAndStandardTables) {
  auto jpeg = encode_jpeg(test_pattern(64, 48));
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  const auto& file = *jpeg;
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(file[0], 0xff);
  EXPECT_EQ(file[1], 0xd8);  // SOI
  EXPECT_EQ(file[file.size() - 2], 0xff);
  EXPECT_EQ(file[file.size() - 1], 0xd9);  // EOI

  std::size_t scan_end = 0;
  const auto segments = split_segments(file, scan_end);
  EXPECT_EQ(scan_end, file.size() - 2) << "the scan must run up to EOI with no restart markers";

  ASSERT_FALSE(segments.empty());
  // JFIF comes first: version 1.2, no density unit, density 1 x 1, no thumbnail.
  EXPECT_EQ(segments[0].marker, 0xe0);
  const std::vector<std::uint8_t> jfif = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(segments[0].body, jfif);

  std::map<int, std::vector<int>> quant;  // id -> entries in zig-zag order
  std::map<int, HuffmanTable> huffman;
  int frames = 0;
  for (const auto& s : segments) {
    // No EXIF (APP1), ICC (APP2), Adobe (APP14) or any other application data; no restart
    // interval; no progressive, lossless or arithmetic-coded frame.
    if (s.marker >= 0xe1 && s.marker <= 0xef) ADD_FAILURE() << "APPn marker " << int{s.marker};
    EXPECT_NE(s.marker, 0xdd) << "DRI";
    EXPECT_NE(s.marker, 0xfe) << "comment";
    if (s.marker >= 0xc1 && s.marker <= 0xcf && s.marker != 0xc4 && s.marker != 0xc8 &&
        s.marker != 0xcc) {
      ADD_FAILURE() << "non-baseline frame marker " << int{s.marker};
    }
    if (s.marker == 0xdb) {
      for (std::size_t i = 0; i < s.body.size(); i += 65) {
        ASSERT_EQ(s.body[i] >> 4, 0) << "8-bit quantisation entries";
        quant[s.body[i] & 15] = {s.body.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                 s.body.begin() + static_cast<std::ptrdiff_t>(i + 65)};
      }
    }
    if (s.marker == 0xc4) {
      std::size_t i = 0;
      while (i < s.body.size()) {
        HuffmanTable table{};
        const int id = s.body[i];
        int count = 0;
        for (std::size_t b = 0; b < 16; ++b) {
          table.bits[b] = s.body[i + 1 + b];
          count += table.bits[b];
        }
        table.values.assign(s.body.begin() + static_cast<std::ptrdiff_t>(i + 17),
                            s.body.begin() + static_cast<std::ptrdiff_t>(i + 17) + count);
        huffman[id] = table;
        i += 17 + static_cast<std::size_t>(count);
      }
    }
    if (s.marker == 0xc0) {
      ++frames;
      // Precision 8, height 48, width 64, three components: Y, Cb, Cr, each 1 x 1, with
      // quantisation tables 0, 1, 1.
      const std::vector<std::uint8_t> sof = {8, 0, 48,   0, 64, 3,    1, 0x11,
                                             0, 2, 0x11, 1, 3,  0x11, 1};
      EXPECT_EQ(s.body, sof);
    }
  }
  EXPECT_EQ(frames, 1);

  ASSERT_EQ(quant.size(), 2u);
  for (int id = 0; id < 2; ++id) {
    const auto& standard = id == 0 ? kStdLuminanceQuant : kStdChrominanceQuant;
    for (int k = 0; k < 64; ++k) {
      const int entry = standard[static_cast<std::size_t>(kZigZag[static_cast<std::size_t>(k)])];
      const int scaled = std::max(1, (entry * 50 + 50) / 100);
      EXPECT_EQ(quant[id][static_cast<std::size_t>(k)], scaled) << "table " << id << " index " << k;
    }
  }

  ASSERT_EQ(huffman.size(), 4u);
  for (const auto& [id, table] : standard_huffman_tables()) {
    EXPECT_EQ(huffman[id].bits, table.bits) << "Huffman table " << id;
    EXPECT_EQ(huffman[id].values, table.values) << "Huffman table " << id;
  }
}

TEST(EncodeJpeg, DecodesToTheSameSizeAndColoursWithAlphaDropped) {
  for (const auto& [w, h] : {std::pair{64u, 48u}, std::pair{1u, 1u}, std::pair{333u, 17u}}) {
    auto jpeg = encode_jpeg(test_pattern(w, h));
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    auto decoded = decode_jpeg(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, w);
    EXPECT_EQ(decoded->height, h);
  }
  auto decoded = decode_jpeg(*encode_jpeg(test_pattern(64, 48)));
  ASSERT_TRUE(decoded);
  // Away from the colour edge the colours survive within a small JPEG error; alpha leaves no
  // trace (it would darken the right side if it were blended).
  const std::uint8_t* left = decoded->at(8, 24);
  const std::uint8_t* right = decoded->at(56, 24);
  EXPECT_NEAR(left[0], 220, 8);
  EXPECT_NEAR(left[1], 30, 8);
  EXPECT_NEAR(left[2], 20, 8);
  EXPECT_NEAR(right[0], 20, 8);
  EXPECT_NEAR(right[1], 30, 8);
  EXPECT_NEAR(right[2], 210, 8);
}

// A picture with what a screen holds: a smooth gradient, hard colour edges, thin dark strokes
// and noise, so that every stage of the encoder (colour conversion, DCT, quantisation, Huffman
// coding) leaves its mark on the bytes.
Image screen_like_pattern() {
  constexpr std::uint32_t kWidth = 96;
  constexpr std::uint32_t kHeight = 64;
  Image image{kWidth, kHeight, std::vector<std::uint8_t>(kWidth * kHeight * 4)};
  std::uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 27) - 16;  // -16 .. 15
  };
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = image.rgba.data() + (std::size_t{y} * kWidth + x) * 4;
      int r = static_cast<int>(40 + x * 2);
      int g = static_cast<int>(60 + y * 3);
      int b = 150;
      if (x >= 48 && y < 32) r = g = b = 250;                                // A white panel,
      if (x >= 48 && y < 32 && (y % 6) == 2 && (x % 7) < 5) r = g = b = 30;  // with text.
      if (y >= 40) {                                                         // A photo-like strip.
        r = std::clamp(r + noise(), 0, 255);
        g = std::clamp(g + noise(), 0, 255);
        b = std::clamp(b + noise(), 0, 255);
      }
      p[0] = static_cast<std::uint8_t>(r);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b);
      p[3] = static_cast<std::uint8_t>(x * 5);  // Never part of the picture.
    }
  }
  return image;
}

// The encoder on every system writes exactly the bytes of testdata/screen_like_96x64.jpg, which
// the Linux build's libjpeg-turbo made: the Windows build cross-compiles the same source
// package. On a mismatch the bytes written are left in the working folder to compare.
TEST(EncodeJpeg, WritesTheSameBytesOnEverySystem) {
  const std::string golden_path = std::string(SELKA_CAPTURE_TESTDATA) + "/screen_like_96x64.jpg";
  std::ifstream in(golden_path, std::ios::binary);
  ASSERT_TRUE(in.is_open()) << "cannot read " << golden_path;
  const std::vector<std::uint8_t> golden{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
  auto jpeg = encode_jpeg(screen_like_pattern());
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  if (*jpeg != golden) {
    std::ofstream("screen_like_96x64.actual.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg->data()),
               static_cast<std::streamsize>(jpeg->size()));
  }
  EXPECT_EQ(jpeg->size(), golden.size());
  EXPECT_TRUE(*jpeg == golden) << "the encoder's bytes differ from " << golden_path
                               << "; they are in screen_like_96x64.actual.jpg";
}

TEST(EncodeFrame, AnswersBase64JpegWithMimeType) {
  auto frame = encode_frame(test_pattern(40, 30));
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->mime_type, "image/jpeg");
  auto decoded = decode_frame_base64(frame->image_base64);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_EQ(decoded->height, 30u);
  EXPECT_EQ(to_json(*frame).dump(),
            R"({"imageBase64":")" + frame->image_base64 + R"(","mimeType":"image/jpeg"})");
}

TEST(EncodeFrame, RejectsImagesItCannotEncode) {
  struct Case {
    const char* name;
    Image image;
    std::string error;
  };
  const Case cases[] = {
      {"zero width", Image{0, 10, {}}, "empty capture image"},
      {"zero height", Image{10, 0, {}}, "empty capture image"},
      {"wider than a JPEG file allows", Image{70000, 1, std::vector<std::uint8_t>(280000, 9)},
       "Maximum supported image dimension is 65500 pixels"},
      {"taller than a JPEG file allows", Image{1, 70000, std::vector<std::uint8_t>(280000, 9)},
       "Maximum supported image dimension is 65500 pixels"},
      {"pixel buffer shorter than its size", Image{4, 4, std::vector<std::uint8_t>(60, 9)},
       "capture image of 4 x 4 pixels holds 60 bytes instead of 64"},
  };
  for (const auto& c : cases) {
    auto frame = encode_frame(c.image);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error().message, c.error) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Choice of window or display

using testing::FakeCapture;
using testing::FakeDisplay;
using testing::FakeWindow;

constexpr platform::ProcessId kSelf = 4242;

// A window of another process, 800 x 600, with a picture of `width` x `height` pixels so the
// result tells which source was encoded.
FakeWindow window(platform::WindowHandle handle, std::uint32_t pic_w, std::uint32_t pic_h) {
  return FakeWindow{handle, 1000 + static_cast<platform::ProcessId>(handle), false, 800,
                    600,    FakeCapture::solid(pic_w, pic_h, 90, 140, 200)};
}
FakeDisplay display(platform::MonitorHandle handle, Result<bool> primary, std::uint32_t pic_w,
                    std::uint32_t pic_h) {
  return FakeDisplay{handle, std::move(primary), FakeCapture::solid(pic_w, pic_h, 40, 160, 60)};
}
std::unexpected<Error> failure(const char* text) { return fail(text); }

struct ChoiceCase {
  const char* name;
  Result<std::vector<FakeWindow>> windows;
  Result<std::vector<FakeDisplay>> displays;
  // What the routine grabbed, in order ("window 2", "display 1"), and the picture size it answered.
  std::vector<std::string> grabs;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::string error;  // When `size` is empty.
};

std::vector<FakeDisplay> two_displays() {
  return {display(1, false, 30, 20), display(2, true, 32, 24)};
}

std::vector<ChoiceCase> choice_cases() {
  std::vector<ChoiceCase> cases;
  auto add = [&](ChoiceCase c) { cases.push_back(std::move(c)); };
  add({"topmost window wins",
       std::vector{window(1, 11, 11), window(2, 12, 12)},
       two_displays(),
       {"window 1"},
       std::pair{11u, 11u},
       ""});
  {
    auto own = window(1, 11, 11);
    own.pid = kSelf;
    add({"own window skipped",
         std::vector{own, window(2, 12, 12)},
         two_displays(),
         {"window 2"},
         std::pair{12u, 12u},
         ""});
  }
  {
    auto minimized = window(1, 11, 11);
    minimized.minimized = true;
    add({"minimised window skipped",
         std::vector{minimized, window(2, 12, 12)},
         two_displays(),
         {"window 2"},
         std::pair{12u, 12u},
         ""});
  }
  {
    auto narrow = window(1, 11, 11);
    narrow.width = 199u;
    add({"199 wide skipped",
         std::vector{narrow, window(2, 12, 12)},
         two_displays(),
         {"window 2"},
         std::pair{12u, 12u},
         ""});
    auto low = window(1, 11, 11);
    low.height = 99u;
    add({"99 high skipped",
         std::vector{low, window(2, 12, 12)},
         two_displays(),
         {"window 2"},
         std::pair{12u, 12u},
         ""});
    auto smallest = window(1, 11, 11);
    smallest.width = 200u;
    smallest.height = 100u;
    add({"200 x 100 qualifies",
         std::vector{smallest, window(2, 12, 12)},
         two_displays(),
         {"window 1"},
         std::pair{11u, 11u},
         ""});
  }
  {
    const char* queries[] = {"pid", "minimized", "width", "height"};
    for (const char* query : queries) {
      auto broken = window(1, 11, 11);
      if (query == std::string("pid")) broken.pid = failure("no pid");
      if (query == std::string("minimized")) broken.minimized = failure("no state");
      if (query == std::string("width")) broken.width = failure("no frame");
      if (query == std::string("height")) broken.height = failure("no frame");
      cases.push_back({"failing query skips the window",
                       std::vector{broken, window(2, 12, 12)},
                       two_displays(),
                       {"window 2"},
                       std::pair{12u, 12u},
                       ""});
    }
  }
  {
    auto gone = window(1, 11, 11);
    gone.image = failure("BadMatch");
    add({"only the first qualifying window is tried",
         std::vector{gone, window(2, 12, 12)},
         two_displays(),
         {"window 1", "display 2"},
         std::pair{32u, 24u},
         ""});
  }
  {
    auto black = window(1, 11, 11);
    black.image = FakeCapture::solid(50, 40, 7, 7, 7);
    add({"blank window yields the primary display",
         std::vector{black, window(2, 12, 12)},
         two_displays(),
         {"window 1", "display 2"},
         std::pair{32u, 24u},
         ""});
    auto dark = window(1, 11, 11);
    dark.image = FakeCapture::solid(50, 40, 8, 0, 0);
    add({"dark but not near-black window is kept",
         std::vector{dark},
         two_displays(),
         {"window 1"},
         std::pair{50u, 40u},
         ""});
  }
  {
    auto empty = window(1, 11, 11);
    empty.image = platform::Image{};
    add({"encoding failure of the window is final",
         std::vector{empty, window(2, 12, 12)},
         two_displays(),
         {"window 1"},
         std::nullopt,
         "empty capture image"});
  }
  add({"window listing failure falls back to the display",
       Result<std::vector<FakeWindow>>(failure("no stacking list")),
       two_displays(),
       {"display 2"},
       std::pair{32u, 24u},
       ""});
  add({"no windows",
       std::vector<FakeWindow>{},
       two_displays(),
       {"display 2"},
       std::pair{32u, 24u},
       ""});
  add({"primary chosen at the front of the list",
       std::vector<FakeWindow>{},
       std::vector{display(1, true, 30, 20), display(2, false, 32, 24)},
       {"display 1"},
       std::pair{30u, 20u},
       ""});
  add({"first primary wins",
       std::vector<FakeWindow>{},
       std::vector{display(1, false, 30, 20), display(2, true, 32, 24), display(3, true, 34, 26)},
       {"display 2"},
       std::pair{32u, 24u},
       ""});
  add({"failing primary query counts as not primary",
       std::vector<FakeWindow>{},
       std::vector{display(1, failure("gone"), 30, 20), display(2, true, 32, 24)},
       {"display 2"},
       std::pair{32u, 24u},
       ""});
  add({"no primary: first display",
       std::vector<FakeWindow>{},
       std::vector{display(1, failure("gone"), 30, 20), display(2, false, 32, 24)},
       {"display 1"},
       std::pair{30u, 20u},
       ""});
  add({"display listing failure is the error",
       std::vector<FakeWindow>{},
       Result<std::vector<FakeDisplay>>(failure("cannot open X display")),
       {},
       std::nullopt,
       "cannot open X display"});
  add({"no display",
       std::vector<FakeWindow>{},
       std::vector<FakeDisplay>{},
       {},
       std::nullopt,
       "no monitor found"});
  {
    auto broken = display(2, true, 32, 24);
    broken.image = failure("XGetImage failed");
    add({"display capture failure is the error",
         std::vector<FakeWindow>{},
         std::vector{display(1, false, 30, 20), broken},
         {"display 2"},
         std::nullopt,
         "XGetImage failed"});
  }
  return cases;
}

TEST(CaptureFramesBlocking, ChoosesWindowOrDisplay) {
  for (auto& c : choice_cases()) {
    SCOPED_TRACE(c.name);
    FakeCapture fake(c.windows, c.displays);
    auto frame = capture_frames_blocking(fake, kSelf);
    EXPECT_EQ(fake.grabs(), c.grabs);
    if (c.size) {
      ASSERT_TRUE(frame) << frame.error().message;
      EXPECT_EQ(frame->mime_type, "image/jpeg");
      auto decoded = decode_frame_base64(frame->image_base64);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(std::pair(decoded->width, decoded->height), *c.size);
    } else {
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().message, c.error);
    }
  }
}

TEST(CaptureFramesBlocking, StopsQueryingAtTheFirstFailedTestAndAfterTheChosenWindow) {
  auto own = window(1, 11, 11);
  own.pid = kSelf;
  FakeCapture fake(std::vector{own, window(2, 12, 12), window(3, 13, 13)}, two_displays());
  ASSERT_TRUE(capture_frames_blocking(fake, kSelf));
  // The own window is dropped after its pid; window 3 is never looked at.
  const std::vector<std::string> expected = {"pid 1",   "pid 2",    "minimized 2",
                                             "width 2", "height 2", "capture window 2"};
  EXPECT_EQ(fake.calls(), expected);
}

}  // namespace
}  // namespace selka::capture
