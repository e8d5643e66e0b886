#pragma once
// Screen capture: choose what to capture (the frontmost window of another application, else the
// primary display), encode it as a JPEG file and hand it over as base64 text. The decisions are
// plain functions over platform::CaptureComponent, so they are tested without a display.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/capture.hpp"

namespace selka::capture {

// Windows smaller than this (physical pixels) are too small to be what the user is looking at.
inline constexpr std::uint32_t kMinWindowWidth = 200;
inline constexpr std::uint32_t kMinWindowHeight = 100;
// A pixel is near-black when red, green and blue are each at most this value.
inline constexpr std::uint8_t kNearBlackLimit = 7;
// An image is blank when at least this share of its pixels is near-black.
inline constexpr double kBlankShare = 0.995;
inline constexpr int kJpegQuality = 75;
inline constexpr std::string_view kJpegMimeType = "image/jpeg";

// One captured picture as the page receives it.
struct CapturedFrame {
  std::string image_base64;  // The JPEG file, standard base64 with padding.
  std::string mime_type;     // Always "image/jpeg".
};

// {"imageBase64": ..., "mimeType": ...}, members in that order. Takes the frame by value so a
// caller can move a screen-sized string in instead of copying it.
nlohmann::json to_json(CapturedFrame frame);

// True when the image has at least one pixel and near-black pixels make up at least kBlankShare
// of them. Alpha is ignored. Protected video and similar content comes back black.
bool is_blank(const platform::Image& image);

// RFC 4648 base64, standard alphabet, '=' padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The image as a baseline JFIF 1.2 file: Y, Cb and Cr each sampled 1 x 1, the standard
// quantisation tables scaled for quality 75, the standard Huffman tables, no restart markers and
// no EXIF or ICC data. Alpha is dropped, not blended; the image is not scaled.
Result<std::vector<std::uint8_t>> encode_jpeg(const platform::Image& image);

// encode_jpeg then base64_encode. Fails with "empty capture image" when a dimension is 0.
Result<CapturedFrame> encode_frame(const platform::Image& image);

// Captures the topmost qualifying window of another process, or the primary display when there
// is none, when it cannot be captured, or when it comes back blank. `current_pid` is the calling
// process, whose own windows are never the subject. Blocks; run it off the main thread.
Result<CapturedFrame> capture_frames_blocking(platform::CaptureComponent& component,
                                              platform::ProcessId current_pid);

// What a capture that keeps apps out of the picture is asked to do.
struct PrivacyRules {
  // Program names whose windows are blacked out (see privacy_mask.hpp).
  std::vector<std::string> excluded;
  // When the window the picture would be about belongs to an excluded program, take no picture
  // at all instead of showing the display around it.
  bool skip_when_excluded_in_front = false;
};

// No picture was taken: an excluded program's window was in front. `app` is the list entry it
// matched.
struct SkippedForPrivacy {
  std::string app;
};

using PrivateCapture = std::variant<CapturedFrame, SkippedForPrivacy>;

// capture_frames_blocking with excluded programs' windows blacked out of the picture before it
// is encoded. The same window or display is captured as without rules, except that a window of
// an excluded program is never the subject: the display is captured instead, with that window
// blacked out (or nothing, with skip_when_excluded_in_front). With an empty list, or on a path
// that cannot tell windows apart, it is capture_frames_blocking. When the list is not empty but
// the windows on screen cannot be listed, it fails rather than risk an unmasked picture.
Result<PrivateCapture> capture_frames_private(platform::CaptureComponent& component,
                                              platform::ProcessId current_pid,
                                              const PrivacyRules& rules);

}  // namespace selka::capture
