#pragma once
// Window operations the host needs from the platform's window facility. The decisions (what to
// set, in which order, where to place the window) live above this seam and are tested against
// an in-memory fake; the GTK implementation lives in platform/linux/.

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace selka::platform {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

// A display in physical pixels, virtual-desktop coordinates.
struct DisplayInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

class WindowOps {
 public:
  virtual ~WindowOps() = default;

  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<void> set_resizable(bool on) = 0;
  virtual Result<void> set_decorations(bool on) = 0;
  virtual Result<void> set_shadow(bool on) = 0;
  virtual Result<void> set_min_inner_size_logical(double width, double height) = 0;
  virtual Result<void> set_inner_size_logical(double width, double height) = 0;
  virtual Result<void> set_inner_size_physical(PhysicalSize size) = 0;
  virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<void> set_visible_on_all_workspaces(bool on) = 0;
  virtual Result<void> center() = 0;
  virtual Result<void> focus() = 0;
  // The display the window is on now; nullopt when there is none.
  virtual Result<std::optional<DisplayInfo>> current_display() = 0;

  // Used by focus_main_window and the shell's window commands.
  virtual Result<void> unminimize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> start_dragging() = 0;
  virtual Result<void> toggle_maximize() = 0;

  // Read-only queries the page may make.
  virtual Result<int> scale_factor() = 0;
  virtual Result<std::string> title() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  // False, not an error, once the window is gone.
  virtual Result<bool> is_visible() = 0;
  // The pointer's position on the screen, in physical pixels.
  virtual Result<PhysicalPosition> cursor_position() = 0;
};

}  // namespace selka::platform
