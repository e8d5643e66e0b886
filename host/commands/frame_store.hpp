#pragma once
// Captured frames waiting for the page to fetch them over the asset scheme. Handing the JPEG bytes
// over as a response body spares the page a base64 string inside a JSON reply. Each frame sits
// under an unguessable token that works once; frames never fetched expire or give way to newer
// ones, so a page that drops a reply leaks nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace selka {

// Where frames are served: kFramePathPrefix followed by the token, on the app's own origin.
inline constexpr std::string_view kFramePathPrefix = "/__frames/";

struct FrameStoreLimits {
  std::size_t max_frames = 8;                 // more than any overlap of captures in practice
  std::size_t max_bytes = 64u * 1024 * 1024;  // several full-resolution 4K frames
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(30);
};

class FrameStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Random = std::function<Result<void>(std::span<std::uint8_t> out)>;
  using Limits = FrameStoreLimits;

  struct Frame {
    std::vector<std::uint8_t> bytes;
    std::string mime_type;
  };

  explicit FrameStore(Limits limits = {}, Clock clock = {}, Random random = {});

  // Keeps the frame and answers its token (32 lower-case hex digits). The oldest frames are
  // dropped to stay within the limits; a frame larger than max_bytes is refused.
  Result<std::string> put(std::vector<std::uint8_t> bytes, std::string mime_type);

  // Hands the frame over and forgets it. Unknown, already taken and expired tokens answer nothing.
  std::optional<Frame> take(std::string_view token);

  std::size_t size() const;

 private:
  struct Entry {
    std::string token;
    std::chrono::steady_clock::time_point expires;
    Frame frame;
  };
  void drop_expired(std::chrono::steady_clock::time_point now);

  Limits limits_;
  Clock clock_;
  Random random_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;  // oldest first
  std::size_t bytes_ = 0;
};

// The path of a frame's URL, kFramePathPrefix + token.
std::string frame_path(std::string_view token);

// The token named by a request path, or nothing when the path is not a frame path.
std::optional<std::string_view> frame_token_from_path(std::string_view path);

}  // namespace selka
