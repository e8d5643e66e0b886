#pragma once
// Screen-capture operations the host needs from the platform: enumerate the windows and the
// displays, answer a few questions about each, and grab their pixels. Which window or display to
// capture is decided above this seam (capture/capture.hpp) and tested against an in-memory fake;
// the X11 implementation lives in platform/linux/x11/x11_capture.hpp.
//
// Every operation may fail. A component is used by one thread at a time; callers that capture in
// parallel create one component per capture.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace selka::platform {

// A captured picture: width and height in physical pixels and 8-bit RGBA pixels, row by row,
// without padding (rgba.size() == width * height * 4). `x` and `y` place its top-left pixel on
// the screen, so that window frames can be found in it.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// A rectangle in screen coordinates, physical pixels.
struct ScreenRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

// Opaque handles; only the component that produced a handle understands it.
using WindowHandle = std::uint64_t;
using MonitorHandle = std::uint64_t;
using ProcessId = std::uint32_t;

// A window on screen as the privacy mask sees it: where its visible frame lies, the owning
// process (0 when none can be named) and the names of the program behind it (the WM_CLASS
// instance and class, the owning process's names).
struct WindowArea {
  WindowHandle handle = 0;
  ScreenRect frame;
  std::vector<std::string> program_names;
  ProcessId pid = 0;
};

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

  // Whether this component can tell one application's windows from another's. Where it cannot
  // (a screen cast of a whole monitor), no window can be kept out of a picture.
  virtual bool distinguishes_windows() const { return false; }
  // The windows showing on screen (not minimised), topmost first, with their frames and program
  // names. The calling process's own windows are left out, as in list_windows.
  virtual Result<std::vector<WindowArea>> window_areas() {
    return fail("this screen capture cannot tell windows apart");
  }
};

}  // namespace selka::platform
