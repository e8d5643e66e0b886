#pragma once
// The Win32 capture component: top-level windows in z-order from EnumWindows, their visible
// frames from the desktop window manager, displays from EnumDisplayMonitors, pixels through GDI
// (BitBlt from the screen, or PrintWindow for a window that another one covers).

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/capture.hpp"

namespace selka::platform::windows {

// Creates a component. It holds no connection or handle between calls, so it costs nothing to
// create one per capture; each is used by one thread at a time. The process should be
// per-monitor DPI aware (window_ops.hpp), or Windows scales the coordinates and pictures of
// other programs' windows down to the system DPI.
std::unique_ptr<CaptureComponent> make_win32_capture_component();

// Why a top-level window is not a candidate to be captured, or none when it is one.
enum class WindowExclusion {
  none,
  hidden,           // not visible
  cloaked,          // visible but cloaked by the desktop window manager (another virtual desktop,
                    // a suspended app)
  own_process,      // the calling process's
  program_manager,  // the desktop itself ("Progman")
  button,           // a plain top-level button window ("Button")
  untitled_tool,    // a tool window without a title (a tool window with one stays)
  empty_frame,      // a visible frame of no area
};

// What the exclusion test looks at, as Win32 reports it for one window.
struct WindowFacts {
  bool visible = false;
  // DWMWA_CLOAKED; nullopt where the attribute cannot be read (Wine implements none of the
  // desktop window manager's attributes), which counts as not cloaked.
  std::optional<bool> cloaked;
  DWORD pid = 0;
  std::wstring class_name;
  bool tool_window = false;  // WS_EX_TOOLWINDOW
  bool has_title = false;
  LONG frame_width = 0;
  LONG frame_height = 0;
};

// The first exclusion that applies, in the order listed above.
WindowExclusion window_exclusion(const WindowFacts& facts, DWORD own_pid);

}  // namespace selka::platform::windows
