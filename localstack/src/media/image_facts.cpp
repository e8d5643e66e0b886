#include "media/image_facts.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace localstack {

namespace {

constexpr int kGridW = 16;
constexpr int kGridH = 9;

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info) {
  auto* mgr = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, mgr->message);
  std::longjmp(mgr->jump, 1);
}

void on_message(j_common_ptr, int) {}

struct Group {
  const char* key;
  const char* name;
};

constexpr std::array<Group, 11> kGroups{{
    {"red", "赤"},
    {"orange", "オレンジ"},
    {"yellow", "黄色"},
    {"green", "緑"},
    {"cyan", "水色"},
    {"blue", "青"},
    {"purple", "紫"},
    {"pink", "ピンク"},
    {"white", "白"},
    {"gray", "灰色"},
    {"black", "黒"},
}};

std::size_t group_of(int r, int g, int b) {
  int mx = std::max({r, g, b});
  int mn = std::min({r, g, b});
  double v = mx / 255.0;
  double s = mx == 0 ? 0 : static_cast<double>(mx - mn) / mx;
  if (v < 0.18) return 10;
  if (s < 0.18) return v > 0.82 ? 8 : 9;
  double h;
  double d = mx - mn;
  if (mx == r)
    h = 60.0 * std::fmod((g - b) / d, 6.0);
  else if (mx == g)
    h = 60.0 * ((b - r) / d + 2.0);
  else
    h = 60.0 * ((r - g) / d + 4.0);
  if (h < 0) h += 360;
  if (h < 15 || h >= 345) return 0;
  if (h < 45) return 1;
  if (h < 70) return 2;
  if (h < 165) return 3;
  if (h < 200) return 4;
  if (h < 260) return 5;
  if (h < 300) return 6;
  return 7;
}

}  // namespace

selka::Result<ImageFacts> jpeg_facts(std::string_view jpeg) {
  if (jpeg.size() < 4) return selka::fail("image is empty or truncated");
  jpeg_decompress_struct info{};
  ErrorManager err{};
  std::vector<unsigned char> pixels;
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_error;
  err.base.emit_message = on_message;
  int width = 0;
  int height = 0;
  int out_w = 0;
  int out_h = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return selka::fail(std::string("image is not a readable JPEG: ") + err.message);
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  width = static_cast<int>(info.image_width);
  height = static_cast<int>(info.image_height);
  if (static_cast<long long>(width) * height > 100'000'000LL) {
    jpeg_destroy_decompress(&info);
    return selka::fail("image is larger than 100 megapixels");
  }
  info.out_color_space = JCS_RGB;
  info.scale_num = 1;
  info.scale_denom = 8;
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  out_w = static_cast<int>(info.output_width);
  out_h = static_cast<int>(info.output_height);
  pixels.resize(static_cast<std::size_t>(out_w) * static_cast<std::size_t>(out_h) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(out_w) * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);

  ImageFacts facts;
  facts.width = width;
  facts.height = height;
  std::array<long long, 11> counts{};
  std::array<std::array<long long, 3>, 11> sums{};
  std::vector<double> cell(kGridW * kGridH * 3, 0.0);
  std::vector<long long> cell_count(kGridW * kGridH, 0);
  double luma = 0;
  for (int y = 0; y < out_h; ++y) {
    for (int x = 0; x < out_w; ++x) {
      const unsigned char* p =
          pixels.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(out_w) + static_cast<std::size_t>(x)) * 3;
      int r = p[0], g = p[1], b = p[2];
      luma += 0.299 * r + 0.587 * g + 0.114 * b;
      std::size_t grp = group_of(r, g, b);
      ++counts[grp];
      sums[grp][0] += r;
      sums[grp][1] += g;
      sums[grp][2] += b;
      const int cell_index = y * kGridH / out_h * kGridW + x * kGridW / out_w;
      const auto c = static_cast<std::size_t>(cell_index);
      cell[c * 3] += r;
      cell[c * 3 + 1] += g;
      cell[c * 3 + 2] += b;
      ++cell_count[c];
    }
  }
  long long total = static_cast<long long>(out_w) * out_h;
  facts.brightness = total ? luma / static_cast<double>(total) : 0;
  std::size_t best = 0;
  for (std::size_t i = 1; i < counts.size(); ++i)
    if (counts[i] > counts[best]) best = i;
  facts.colour_key = kGroups[best].key;
  facts.colour_name = kGroups[best].name;
  char hex[8] = "#000000";
  if (counts[best] > 0) {
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", static_cast<int>(sums[best][0] / counts[best]),
                  static_cast<int>(sums[best][1] / counts[best]), static_cast<int>(sums[best][2] / counts[best]));
  }
  facts.colour_hex = hex;
  facts.signature.resize(cell.size());
  for (std::size_t c = 0; c < cell_count.size(); ++c) {
    for (int k = 0; k < 3; ++k) {
      facts.signature[c * 3 + static_cast<std::size_t>(k)] =
          cell_count[c] ? static_cast<float>(cell[c * 3 + static_cast<std::size_t>(k)] / static_cast<double>(cell_count[c]))
                        : 0.0f;
    }
  }
  return facts;
}

double signature_distance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 255.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::fabs(static_cast<double>(a[i]) - b[i]);
  return sum / static_cast<double>(a.size());
}

}  // namespace localstack
