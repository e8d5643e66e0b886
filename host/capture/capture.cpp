#include "capture/capture.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <optional>

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

#include "capture/privacy_mask.hpp"
#include "core/trace.hpp"

namespace selka::capture {

using platform::Image;

nlohmann::json to_json(CapturedFrame frame) {
  // nlohmann::json keeps members sorted by name, which happens to be the wire order:
  // imageBase64 before mimeType. The tests pin that order.
  nlohmann::json out = nlohmann::json::object();
  out["imageBase64"] = std::move(frame.image_base64);
  out["mimeType"] = std::move(frame.mime_type);
  return out;
}

bool is_blank(const Image& image) {
  const std::size_t pixels = image.rgba.size() / 4;
  if (pixels == 0) return false;
  // Blank means near_black >= 0.995 * pixels; in integers that is non_black * 1000 <= pixels * 5,
  // which stays exact for every pixel count and lets us stop at the first pixel too many.
  const std::size_t allowed_non_black_x1000 = pixels * 5;
  std::size_t non_black = 0;
  const std::uint8_t* p = image.rgba.data();
  for (std::size_t i = 0; i < pixels; ++i, p += 4) {
    if (p[0] > kNearBlackLimit || p[1] > kNearBlackLimit || p[2] > kNearBlackLimit) {
      ++non_black;
      if (non_black * 1000 > allowed_non_black_x1000) return false;
    }
  }
  return true;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

namespace {

// libjpeg reports fatal errors through error_exit, which must not return. We jump back to the
// compressing function with the formatted message kept here.
struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (corrupt data and the like) only concern decoders; the encoder has nothing to report.
void ignore_jpeg_message(j_common_ptr) {}

// Compresses RGBA rows straight from the image: libjpeg-turbo's RGBX input reads three bytes per
// pixel and skips the fourth, which drops alpha without a converted copy. This function holds no
// object with a destructor, because a libjpeg error leaves it through longjmp. On success *out is
// a malloc'd buffer the caller frees; on failure `message` holds libjpeg's text.
bool compress_rgbx(const std::uint8_t* rgba, JDIMENSION width, JDIMENSION height,
                   unsigned char** out, unsigned long* out_size, char* message) {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_jpeg_error;
  err.pub.output_message = ignore_jpeg_message;
  err.message[0] = '\0';
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::memcpy(message, err.message, sizeof err.message);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);

  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  // Quality 75 scales the standard tables by 50 %: (entry * 50 + 50) / 100, at least 1.
  jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  cinfo.write_Adobe_marker = FALSE;
  // Full chroma resolution: screen text and thin lines smear badly with 2 x 2 subsampling.
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;  // The standard Huffman tables.
  cinfo.arith_code = FALSE;
  cinfo.restart_interval = 0;
  cinfo.restart_in_rows = 0;
  cinfo.dct_method = JDCT_ISLOW;

  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  constexpr JDIMENSION kBatch = 16;
  JSAMPROW rows[kBatch];
  while (cinfo.next_scanline < cinfo.image_height) {
    JDIMENSION n = cinfo.image_height - cinfo.next_scanline;
    if (n > kBatch) n = kBatch;
    for (JDIMENSION r = 0; r < n; ++r) {
      // libjpeg's API takes non-const rows but only reads them.
      rows[r] = const_cast<JSAMPROW>(rgba + (cinfo.next_scanline + r) * stride);
    }
    jpeg_write_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image) {
  if (image.width == 0 || image.height == 0) return fail("empty capture image");
  const std::size_t expected = static_cast<std::size_t>(image.width) * image.height * 4;
  if (image.rgba.size() != expected) {
    return fail(fmt::format("capture image of {} x {} pixels holds {} bytes instead of {}",
                            image.width, image.height, image.rgba.size(), expected));
  }
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  const bool ok =
      compress_rgbx(image.rgba.data(), image.width, image.height, &buffer, &size, message);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (ok) bytes.emplace(buffer, buffer + size);
  std::free(buffer);
  if (!ok) return fail(message);
  return std::move(*bytes);
}

Result<CapturedFrame> encode_frame(const Image& image) {
  trace(TraceTopic::capture, "grabbed");
  auto jpeg = encode_jpeg(image);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  trace(TraceTopic::capture, "encoded");
  return CapturedFrame{base64_encode(*jpeg), std::string(kJpegMimeType)};
}

namespace {

// The first window, topmost first, that belongs to another process, is not minimised and is at
// least 200 x 100 pixels. A query that fails disqualifies that window only.
std::optional<platform::WindowHandle> choose_window(platform::CaptureComponent& component,
                                                    platform::ProcessId current_pid) {
  auto windows = component.list_windows();
  if (!windows) return std::nullopt;
  for (const platform::WindowHandle window : *windows) {
    auto pid = component.window_pid(window);
    if (!pid || *pid == current_pid) continue;
    auto minimized = component.window_is_minimized(window);
    if (!minimized || *minimized) continue;
    auto width = component.window_frame_width(window);
    if (!width || *width < kMinWindowWidth) continue;
    auto height = component.window_frame_height(window);
    if (!height || *height < kMinWindowHeight) continue;
    return window;
  }
  return std::nullopt;
}

// The primary display's image, or the first display's when none says it is primary.
Result<platform::Image> grab_primary_display(platform::CaptureComponent& component) {
  auto displays = component.list_displays();
  if (!displays) return std::unexpected(std::move(displays.error()));
  if (displays->empty()) return fail("no monitor found");
  platform::MonitorHandle chosen = displays->front();
  for (const platform::MonitorHandle display : *displays) {
    auto primary = component.display_is_primary(display);
    if (primary && *primary) {
      chosen = display;
      break;
    }
  }
  return component.capture_display(chosen);
}

Result<CapturedFrame> capture_primary_display(platform::CaptureComponent& component) {
  auto image = grab_primary_display(component);
  if (!image) return std::unexpected(std::move(image.error()));
  return encode_frame(*image);
}

// choose_window over the windows already listed for the mask, which hold every fact it asks
// for: one listing per capture instead of two, as each query is a round trip to the X server.
// Minimised windows are not among them.
const platform::WindowArea* choose_area(std::span<const platform::WindowArea> areas,
                                        platform::ProcessId current_pid) {
  for (const auto& area : areas) {
    if (area.pid == current_pid) continue;
    if (area.frame.width < kMinWindowWidth || area.frame.height < kMinWindowHeight) continue;
    return &area;
  }
  return nullptr;
}

}  // namespace

Result<CapturedFrame> capture_frames_blocking(platform::CaptureComponent& component,
                                              platform::ProcessId current_pid) {
  // Only the first qualifying window is tried: if it cannot be used, the display shows at least
  // what the user sees, whereas a window further down is probably hidden behind it.
  if (auto window = choose_window(component, current_pid)) {
    auto image = component.capture_window(*window);
    if (image && !is_blank(*image)) return encode_frame(*image);
  }
  return capture_primary_display(component);
}

Result<PrivateCapture> capture_frames_private(platform::CaptureComponent& component,
                                              platform::ProcessId current_pid,
                                              const PrivacyRules& rules) {
  if (rules.excluded.empty() || !component.distinguishes_windows()) {
    auto frame = capture_frames_blocking(component, current_pid);
    if (!frame) return std::unexpected(std::move(frame.error()));
    return PrivateCapture{std::move(*frame)};
  }
  auto areas = component.window_areas();
  if (!areas) {
    return fail(fmt::format("cannot tell which apps are on screen, so no picture was taken: {}",
                            areas.error().message));
  }
  std::optional<std::string> excluded_in_front;
  if (const platform::WindowArea* area = choose_area(*areas, current_pid)) {
    excluded_in_front = excluded_entry(area->program_names, rules.excluded);
    if (!excluded_in_front) {
      auto image = component.capture_window(area->handle);
      if (image && !is_blank(*image)) {
        mask_excluded_windows(*image, *areas, rules.excluded);
        auto frame = encode_frame(*image);
        if (!frame) return std::unexpected(std::move(frame.error()));
        return PrivateCapture{std::move(*frame)};
      }
    }
  }
  if (excluded_in_front && rules.skip_when_excluded_in_front) {
    return PrivateCapture{SkippedForPrivacy{*excluded_in_front}};
  }
  auto image = grab_primary_display(component);
  if (!image) return std::unexpected(std::move(image.error()));
  mask_excluded_windows(*image, *areas, rules.excluded);
  auto frame = encode_frame(*image);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return PrivateCapture{std::move(*frame)};
}

}  // namespace selka::capture
