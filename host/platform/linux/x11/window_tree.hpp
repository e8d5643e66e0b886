#pragma once
// The windows the X server and the window manager know of, as the capture code needs them: the
// stacking list's candidates for a picture, each window's process, state and visible frame, its
// top-level ancestor, whether others cover it, and the names of its program.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "platform/capture.hpp"
#include "platform/linux/x11/connection.hpp"

namespace selka::platform::x11 {

// No process has id 0 in user space; it stands for "some other process we cannot name".
inline constexpr ProcessId kUnknownProcess = 0;

// What the candidate test learns about a window, kept for the window areas.
struct Candidate {
  Window window = None;
  bool minimized = false;
  Rect frame;
  std::optional<ProcessId> named_pid;  // _NET_WM_PID, where the window names its process
};

class WindowTree {
 public:
  // `own_pid`'s windows are never candidates.
  WindowTree(Connection& connection, ProcessId own_pid);

  // The candidate windows of the window manager's stacking list, topmost first: on screen or
  // minimised (windows on another workspace are neither), not ours, not the desktop, not a
  // tool-like window without a title, and with a non-empty frame.
  Result<std::vector<Candidate>> candidates();

  // _NET_WM_PID, else the client's process through X-Resource, else kUnknownProcess.
  Result<ProcessId> pid_of(Window window);
  // The process id of the client that owns `window`, through the X-Resource extension.
  std::optional<ProcessId> client_pid(Window window);
  Result<bool> is_minimized(Window window);
  // The visible frame in root coordinates: the client area grown by the decorations the window
  // manager reports (_NET_FRAME_EXTENTS), shrunk by the invisible shadow margins a client that
  // draws its own decorations reports (_GTK_FRAME_EXTENTS).
  Result<Rect> frame_rect(Window window);
  Result<std::pair<long, long>> root_origin(Window window);
  // The top-level ancestor: the window manager's frame where there is one.
  Result<Window> toplevel_of(Window window);
  // True when a mapped top-level window above `top` overlaps `area` (root coordinates).
  bool covered(Window top, const Rect& area);
  // The names a user may know the window's program by: both parts of WM_CLASS, and the owning
  // process's name as the kernel keeps it (at most 15 bytes) and its executable's file name.
  // Whatever cannot be read is left out.
  std::vector<std::string> program_names(Window window, ProcessId pid);

 private:
  // A list property of 32-bit items (CARDINAL, WINDOW, ATOM). nullopt when the window has no
  // such property of that type; an error when the window is gone.
  Result<std::optional<std::vector<std::uint32_t>>> read_items(Window window, AtomId property,
                                                               Atom type, long max_items);
  // True when the window has a non-empty title (_NET_WM_NAME or WM_NAME).
  bool has_title(Window window);
  std::optional<Candidate> candidate(Window window);

  Connection& x_;
  ProcessId own_pid_;
  bool xres_checked_ = false;
  bool has_xres_ = false;
};

}  // namespace selka::platform::x11
