#pragma once
// Screen-capture operations the host needs from the platform: enumerate the windows and the
// displays, answer a few questions about each, and grab their pixels. Which window or display to
// capture is decided above this seam (capture/capture.hpp) and tested against an in-memory fake;
// the X11 implementation lives in platform/linux/x11_capture.hpp.
//
// Every operation may fail. A component is used by one thread at a time; callers that capture in
// parallel create one component per capture.

#include <cstdint>
#include <vector>

#include "core/result.hpp"

namespace selka::platform {

// A captured picture: width and height in physical pixels and 8-bit RGBA pixels, row by row,
// without padding (rgba.size() == width * height * 4).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Opaque handles; only the component that produced a handle understands it.
using WindowHandle = std::uint64_t;
using MonitorHandle = std::uint64_t;
using ProcessId = std::uint32_t;

class CaptureComponent {
 public:
  virtual ~CaptureComponent() = default;

  // The visible top-level windows with a non-empty frame, topmost first. Left out are the calling
  // process's own windows, the desktop window, and tool-like windows without a title. Minimised
  // windows stay in the list; the caller decides about them.
  virtual Result<std::vector<WindowHandle>> list_windows() = 0;
  // The owning process, or 0 when no process can be named (then it is not the caller's).
  virtual Result<ProcessId> window_pid(WindowHandle window) = 0;
  virtual Result<bool> window_is_minimized(WindowHandle window) = 0;
  // The visible frame (decorations included, shadows excluded) in physical pixels.
  virtual Result<std::uint32_t> window_frame_width(WindowHandle window) = 0;
  virtual Result<std::uint32_t> window_frame_height(WindowHandle window) = 0;
  virtual Result<Image> capture_window(WindowHandle window) = 0;

  virtual Result<std::vector<MonitorHandle>> list_displays() = 0;
  virtual Result<bool> display_is_primary(MonitorHandle display) = 0;
  // The whole display at its physical resolution.
  virtual Result<Image> capture_display(MonitorHandle display) = 0;
};

}  // namespace selka::platform
