#pragma once
// WindowOps on a real Win32 top-level window, created by the shell and handed over by its HWND.
//
// Units: the process is per-monitor DPI aware (enable_per_monitor_dpi_awareness), so every
// coordinate Win32 hands over is in physical pixels; logical pixels are physical ones divided by
// the window's DPI over 96. The inner size is the client area, the outer position the top-left
// corner of the window rectangle (GetWindowRect), which is what SetWindowPos places, so that a
// position read and written back lands the window where it was.
//
// Win32 applies geometry and style changes of a window owned by the calling thread before the
// call returns, so unlike the X11 backend nothing waits for an answer. The calls must come from
// the thread that owns the window (the shell's main thread).

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/window.hpp"

namespace selka::platform::windows {

// The DPI awareness the process ended up with.
enum class DpiAwareness { per_monitor_v2, per_monitor, system, unaware };

std::string_view to_string(DpiAwareness awareness);

// Makes the process per-monitor DPI aware; to be called once, before the first window exists.
// Asks for per-monitor v2 (Windows 10 1703 and later: the system scales the frame and the
// dialogs too), else per-monitor v1 (Wine 8 knows only that one and refuses v2 as an invalid
// parameter), else system awareness. Answers what the process has afterwards, which also covers
// an awareness set earlier by the program's manifest.
DpiAwareness enable_per_monitor_dpi_awareness();

// The window's DPI over 96 (1.0 at 96 DPI, 1.5 at 144).
double window_scale(HWND window);

class Win32WindowOps final : public WindowOps {
 public:
  // Does not take ownership. Chains a window procedure of its own in front of the shell's (the
  // documented subclassing by GWLP_WNDPROC) to answer WM_GETMINMAXINFO with the minimum size;
  // every other message goes on to the shell's procedure untouched. Once the window is destroyed
  // every operation fails with "window is not available".
  explicit Win32WindowOps(HWND window);
  ~Win32WindowOps() override;
  Win32WindowOps(const Win32WindowOps&) = delete;
  Win32WindowOps& operator=(const Win32WindowOps&) = delete;

  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<void> set_resizable(bool on) override;
  Result<void> set_decorations(bool on) override;
  // The desktop window manager draws a framed window's shadow; off, its non-client rendering is
  // disabled (DWMWA_NCRENDERING_POLICY), which takes the shadow away. Where there is no desktop
  // composition (Wine, which has no compositor) there is no shadow and this changes nothing.
  Result<void> set_shadow(bool on) override;
  Result<void> set_min_inner_size_logical(double width, double height) override;
  Result<void> set_inner_size_logical(double width, double height) override;
  Result<void> set_inner_size_physical(PhysicalSize size) override;
  // Keeps the physical inner size also where the move lands on a display of another DPI, and the
  // shell rescales the window for it: the saved geometry of a window on a second display comes
  // back exactly. (Wine has one DPI for every display, so this path is not run there.)
  Result<void> set_outer_position(PhysicalPosition position) override;
  Result<void> set_always_on_top(bool on) override;
  // Windows offers no public call that pins a window to every virtual desktop:
  // IVirtualDesktopManager only moves a window to one desktop, and the pinning interface of the
  // shell is private and changes between releases. A window without a taskbar button, a tool
  // window (WS_EX_TOOLWINDOW), is what the shell keeps on every virtual desktop, so "on" makes
  // the window a tool window: it also leaves the taskbar and Alt+Tab, which suits the compact
  // overlay. The taskbar notices a changed style only when the window is shown again, so a
  // visible window is hidden and shown (without activation) around the change.
  Result<void> set_visible_on_all_workspaces(bool on) override;
  // Centres the visible frame on the current display's full bounds.
  Result<void> center() override;
  // Brings the window to the foreground. Windows may refuse that to a process the user is not
  // working with; it then flashes the taskbar button instead, which is not an error.
  Result<void> focus() override;
  Result<std::optional<DisplayInfo>> current_display() override;

  Result<void> unminimize() override;
  Result<void> show() override;
  // Hands the pointer to the system's move loop, as a press on the title bar would; the loop
  // runs from the message queue and follows the pointer while its button stays down.
  Result<void> start_dragging() override;
  Result<void> toggle_maximize() override;

  // The seam's whole-number factor: DPI over 96, rounded (at least 1). current_display carries
  // the exact factor.
  Result<int> scale_factor() override;
  Result<std::string> title() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<PhysicalPosition> cursor_position() override;

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

  Result<HWND> live() const;
  Result<void> apply_style();
  // Leaves the maximised state so that a size or position asked for is the window's own.
  void leave_maximized(HWND window);
  Result<void> resize_physical(HWND window, PhysicalSize size);
  PhysicalSize min_physical(HWND window) const;
  void on_min_max_info(HWND window, MINMAXINFO& info) const;
  void forget_window();

  HWND window_ = nullptr;
  bool decorated_ = true;
  bool resizable_ = true;
  // Whether the shell had asked for a taskbar button (WS_EX_APPWINDOW) before the window became
  // a tool window; restored with the button.
  bool had_app_window_ = false;
  // The minimum inner size in logical pixels, applied at the window's DPI of the moment.
  double min_width_ = 1;
  double min_height_ = 1;
};

}  // namespace selka::platform::windows
