#include "platform/windows/window_ops.hpp"

#include <dwmapi.h>
#include <shellscalingapi.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

namespace {

constexpr const char* kNotAvailable = "window is not available";
// Win32 keeps window sizes in 16-bit ranges in several places (WM_SIZE, the minimised and
// maximised tracking); nothing larger can be asked for.
constexpr double kMaxDimension = 32767.0;
constexpr double kDefaultDpi = USER_DEFAULT_SCREEN_DPI;

// The properties by which the window procedure finds its object and the procedure it chains to.
constexpr const wchar_t* kOpsProperty = L"selka.window_ops";
constexpr const wchar_t* kPreviousProperty = L"selka.window_ops.previous";

constexpr LONG_PTR kFrameStyles =
    WS_CAPTION | WS_THICKFRAME | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_POPUP;

Result<int> physical_dimension(double logical, double scale, const char* what) {
  if (!std::isfinite(logical) || logical < 1.0 || logical > kMaxDimension) {
    return fail(fmt::format("invalid window {}: {}", what, logical));
  }
  const double physical = std::round(logical * scale);
  if (physical > kMaxDimension) return fail(fmt::format("invalid window {}: {}", what, logical));
  return static_cast<int>(physical);
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

LONG width_of(const RECT& r) { return r.right - r.left; }
LONG height_of(const RECT& r) { return r.bottom - r.top; }

// SetWindowLongPtrW answers the old value, which may be 0; only the thread's last error tells a
// failure apart.
Result<void> set_window_long(HWND window, int index, LONG_PTR value) {
  ::SetLastError(ERROR_SUCCESS);
  if (::SetWindowLongPtrW(window, index, value) == 0 && ::GetLastError() != ERROR_SUCCESS) {
    return std::unexpected(last_error("SetWindowLongPtrW"));
  }
  return {};
}

Result<void> set_window_pos(HWND window, HWND after, int x, int y, int width, int height,
                            UINT flags) {
  if (::SetWindowPos(window, after, x, y, width, height, flags | SWP_NOACTIVATE) == 0) {
    return std::unexpected(last_error("SetWindowPos"));
  }
  return {};
}

// The width and height the frame adds to the client area. Measured on the window as it is, so
// that whatever draws the frame (the system, or a shell answering WM_NCCALCSIZE) is accounted
// for; a minimised window has no client area to measure, and its frame is worked out from its
// styles instead.
SIZE frame_size(HWND window) {
  RECT outer{};
  RECT client{};
  if (!::IsIconic(window) && ::GetWindowRect(window, &outer) != 0 &&
      ::GetClientRect(window, &client) != 0) {
    return SIZE{width_of(outer) - width_of(client), height_of(outer) - height_of(client)};
  }
  RECT r{0, 0, 0, 0};
  const auto style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_STYLE));
  const auto ex_style = static_cast<DWORD>(::GetWindowLongPtrW(window, GWL_EXSTYLE));
  ::AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, ::GetDpiForWindow(window));
  return SIZE{width_of(r), height_of(r)};
}

// The frame as the user sees it: the desktop window manager's extended frame bounds, which
// leave out the invisible resize borders of Windows 10 and later. Wine implements no such
// attribute (E_NOTIMPL); there, and wherever it fails, the window rectangle stands for it.
RECT visible_frame(HWND window) {
  RECT frame{};
  if (SUCCEEDED(
          ::DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame))) {
    return frame;
  }
  ::GetWindowRect(window, &frame);
  return frame;
}

}  // namespace

std::string_view to_string(DpiAwareness awareness) {
  switch (awareness) {
    case DpiAwareness::per_monitor_v2:
      return "per-monitor v2";
    case DpiAwareness::per_monitor:
      return "per-monitor";
    case DpiAwareness::system:
      return "system";
    case DpiAwareness::unaware:
      return "unaware";
  }
  return "unknown";
}

DpiAwareness enable_per_monitor_dpi_awareness() {
  // Each call fails once an awareness is set (ERROR_ACCESS_DENIED), so the first that works
  // stays; the answer is read back either way.
  if (::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) == 0 &&
      ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE) == 0) {
    ::SetProcessDPIAware();
  }
  const DPI_AWARENESS_CONTEXT context = ::GetThreadDpiAwarenessContext();
  if (::AreDpiAwarenessContextsEqual(context, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) != 0) {
    return DpiAwareness::per_monitor_v2;
  }
  switch (::GetAwarenessFromDpiAwarenessContext(context)) {
    case DPI_AWARENESS_PER_MONITOR_AWARE:
      return DpiAwareness::per_monitor;
    case DPI_AWARENESS_SYSTEM_AWARE:
      return DpiAwareness::system;
    default:
      return DpiAwareness::unaware;
  }
}

double window_scale(HWND window) {
  const UINT dpi = ::GetDpiForWindow(window);
  return dpi == 0 ? 1.0 : dpi / kDefaultDpi;
}

Win32WindowOps::Win32WindowOps(HWND window) : window_(window) {
  if (window_ == nullptr || ::IsWindow(window_) == 0) {
    window_ = nullptr;
    return;
  }
  const LONG_PTR style = ::GetWindowLongPtrW(window_, GWL_STYLE);
  decorated_ = (style & WS_CAPTION) == WS_CAPTION;
  resizable_ = (style & WS_THICKFRAME) != 0;
  ::SetPropW(window_, kOpsProperty, this);
  // Chained once per window: a second object for the same window takes the first one's place
  // and keeps its procedure.
  if (::GetPropW(window_, kPreviousProperty) == nullptr) {
    const LONG_PTR previous = ::SetWindowLongPtrW(
        window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32WindowOps::window_proc));
    ::SetPropW(window_, kPreviousProperty, reinterpret_cast<HANDLE>(previous));
  }
}

Win32WindowOps::~Win32WindowOps() {
  // Another object that took the window over keeps the procedure in use.
  if (window_ == nullptr || ::GetPropW(window_, kOpsProperty) != this) return;
  ::RemovePropW(window_, kOpsProperty);
  // Unhooked only while no one has chained in front of us; otherwise the procedure stays and
  // passes every message on.
  HANDLE previous = ::GetPropW(window_, kPreviousProperty);
  if (previous != nullptr && ::GetWindowLongPtrW(window_, GWLP_WNDPROC) ==
                                 reinterpret_cast<LONG_PTR>(&Win32WindowOps::window_proc)) {
    ::SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
    ::RemovePropW(window_, kPreviousProperty);
  }
}

LRESULT CALLBACK Win32WindowOps::window_proc(HWND window, UINT message, WPARAM wparam,
                                             LPARAM lparam) {
  auto previous = reinterpret_cast<WNDPROC>(::GetPropW(window, kPreviousProperty));
  const LRESULT result = previous != nullptr
                             ? ::CallWindowProcW(previous, window, message, wparam, lparam)
                             : ::DefWindowProcW(window, message, wparam, lparam);
  auto* self = static_cast<Win32WindowOps*>(::GetPropW(window, kOpsProperty));
  if (message == WM_GETMINMAXINFO && self != nullptr) {
    self->on_min_max_info(window, *reinterpret_cast<MINMAXINFO*>(lparam));
  } else if (message == WM_NCDESTROY) {
    if (self != nullptr) self->forget_window();
    ::RemovePropW(window, kOpsProperty);
    ::RemovePropW(window, kPreviousProperty);
  }
  return result;
}

void Win32WindowOps::forget_window() { window_ = nullptr; }

PhysicalSize Win32WindowOps::min_physical(HWND window) const {
  const double scale = window_scale(window);
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(min_width_ * scale)),
                      static_cast<std::uint32_t>(std::lround(min_height_ * scale))};
}

void Win32WindowOps::on_min_max_info(HWND window, MINMAXINFO& info) const {
  // The tracking size is the whole window's; the minimum is the client area's.
  const PhysicalSize min = min_physical(window);
  const SIZE frame = frame_size(window);
  info.ptMinTrackSize.x =
      std::max<LONG>(info.ptMinTrackSize.x, static_cast<LONG>(min.width) + frame.cx);
  info.ptMinTrackSize.y =
      std::max<LONG>(info.ptMinTrackSize.y, static_cast<LONG>(min.height) + frame.cy);
}

Result<HWND> Win32WindowOps::live() const {
  if (window_ == nullptr || ::IsWindow(window_) == 0) return fail(kNotAvailable);
  return window_;
}

Result<PhysicalSize> Win32WindowOps::inner_size() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  RECT client{};
  if (::GetClientRect(*window, &client) == 0) return std::unexpected(last_error("GetClientRect"));
  return PhysicalSize{static_cast<std::uint32_t>(width_of(client)),
                      static_cast<std::uint32_t>(height_of(client))};
}

Result<PhysicalPosition> Win32WindowOps::outer_position() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  RECT outer{};
  if (::GetWindowRect(*window, &outer) == 0) return std::unexpected(last_error("GetWindowRect"));
  return PhysicalPosition{outer.left, outer.top};
}

Result<void> Win32WindowOps::apply_style() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  LONG_PTR style = ::GetWindowLongPtrW(*window, GWL_STYLE) & ~kFrameStyles;
  if (decorated_) {
    style |= WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
    if (resizable_) style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
  } else {
    // Without a frame there is no sizing border either: a frameless window is resized by the
    // program only, whatever set_resizable said; the border comes back with the frame.
    style |= WS_POPUP;
  }
  if (style == ::GetWindowLongPtrW(*window, GWL_STYLE)) return {};
  if (auto set = set_window_long(*window, GWL_STYLE, style); !set) return set;
  // The frame is recomputed only when asked to.
  return set_window_pos(
      *window, nullptr, 0, 0, 0, 0,
      SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
}

Result<void> Win32WindowOps::set_resizable(bool on) {
  if (auto window = live(); !window) return std::unexpected(window.error());
  resizable_ = on;
  return apply_style();
}

Result<void> Win32WindowOps::set_decorations(bool on) {
  if (auto window = live(); !window) return std::unexpected(window.error());
  decorated_ = on;
  return apply_style();
}

Result<void> Win32WindowOps::set_shadow(bool on) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  BOOL composition = FALSE;
  if (FAILED(::DwmIsCompositionEnabled(&composition)) || composition == FALSE) return {};
  const DWMNCRENDERINGPOLICY policy = on ? DWMNCRP_USEWINDOWSTYLE : DWMNCRP_DISABLED;
  const HRESULT hr =
      ::DwmSetWindowAttribute(*window, DWMWA_NCRENDERING_POLICY, &policy, sizeof policy);
  if (FAILED(hr)) return std::unexpected(hresult_error("DwmSetWindowAttribute", hr));
  return {};
}

Result<void> Win32WindowOps::set_min_inner_size_logical(double width, double height) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  const double scale = window_scale(*window);
  if (auto w = physical_dimension(width, scale, "minimum width"); !w) {
    return std::unexpected(w.error());
  }
  if (auto h = physical_dimension(height, scale, "minimum height"); !h) {
    return std::unexpected(h.error());
  }
  min_width_ = width;
  min_height_ = height;
  // Win32 consults the minimum only when the size changes; a window already below it grows now.
  auto size = inner_size();
  if (!size) return std::unexpected(size.error());
  const PhysicalSize min = min_physical(*window);
  if (::IsIconic(*window) == 0 && (size->width < min.width || size->height < min.height)) {
    return resize_physical(*window, *size);
  }
  return {};
}

void Win32WindowOps::leave_maximized(HWND window) {
  if (::IsZoomed(window) != 0) ::ShowWindow(window, SW_SHOWNOACTIVATE);
}

Result<void> Win32WindowOps::resize_physical(HWND window, PhysicalSize size) {
  if (size.width == 0 || size.height == 0 || size.width > kMaxDimension ||
      size.height > kMaxDimension) {
    return fail(fmt::format("invalid window size: {} x {}", size.width, size.height));
  }
  leave_maximized(window);
  // The minimum holds for the program's own requests too, as on the other systems: Win32 would
  // enforce it only for a window with a sizing border.
  const PhysicalSize min = min_physical(window);
  const SIZE frame = frame_size(window);
  const auto width = static_cast<int>(std::max(size.width, min.width)) + frame.cx;
  const auto height = static_cast<int>(std::max(size.height, min.height)) + frame.cy;
  return set_window_pos(window, nullptr, 0, 0, width, height,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOOWNERZORDER);
}

Result<void> Win32WindowOps::set_inner_size_logical(double width, double height) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  const double scale = window_scale(*window);
  auto w = physical_dimension(width, scale, "width");
  if (!w) return std::unexpected(w.error());
  auto h = physical_dimension(height, scale, "height");
  if (!h) return std::unexpected(h.error());
  return resize_physical(
      *window, PhysicalSize{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)});
}

Result<void> Win32WindowOps::set_inner_size_physical(PhysicalSize size) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  return resize_physical(*window, size);
}

Result<void> Win32WindowOps::set_outer_position(PhysicalPosition position) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  leave_maximized(*window);
  const UINT dpi_before = ::GetDpiForWindow(*window);
  auto size_before = inner_size();
  if (!size_before) return std::unexpected(size_before.error());
  if (auto moved = set_window_pos(*window, nullptr, position.x, position.y, 0, 0,
                                  SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
      !moved) {
    return moved;
  }
  // A move onto a display of another DPI makes the shell rescale the window (WM_DPICHANGED).
  // The position asked for is physical, and so is the size that goes with it (a geometry saved
  // on one display and restored there): the size it had is put back.
  if (::GetDpiForWindow(*window) != dpi_before) {
    auto size_after = inner_size();
    if (size_after && *size_after != *size_before) return resize_physical(*window, *size_before);
  }
  return {};
}

Result<void> Win32WindowOps::set_always_on_top(bool on) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  return set_window_pos(*window, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                        SWP_NOMOVE | SWP_NOSIZE);
}

Result<void> Win32WindowOps::set_visible_on_all_workspaces(bool on) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  const LONG_PTR ex_style = ::GetWindowLongPtrW(*window, GWL_EXSTYLE);
  const bool tool_window = (ex_style & WS_EX_TOOLWINDOW) != 0;
  if (tool_window == on) return {};
  LONG_PTR wanted = ex_style;
  if (on) {
    had_app_window_ = (ex_style & WS_EX_APPWINDOW) != 0;
    wanted = (wanted | WS_EX_TOOLWINDOW) & ~static_cast<LONG_PTR>(WS_EX_APPWINDOW);
  } else {
    wanted &= ~static_cast<LONG_PTR>(WS_EX_TOOLWINDOW);
    if (had_app_window_) wanted |= WS_EX_APPWINDOW;
  }
  const bool visible = ::IsWindowVisible(*window) != 0;
  if (visible) ::ShowWindow(*window, SW_HIDE);
  auto set = set_window_long(*window, GWL_EXSTYLE, wanted);
  if (visible) ::ShowWindow(*window, SW_SHOWNA);
  if (!set) return set;
  return set_window_pos(
      *window, nullptr, 0, 0, 0, 0,
      SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
}

Result<void> Win32WindowOps::center() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  auto display = current_display();
  if (!display) return std::unexpected(display.error());
  if (!*display) return fail("window is not on any display");
  leave_maximized(*window);
  RECT outer{};
  if (::GetWindowRect(*window, &outer) == 0) return std::unexpected(last_error("GetWindowRect"));
  const RECT frame = visible_frame(*window);
  const DisplayInfo& d = **display;
  const std::int64_t frame_x = d.x + (std::int64_t{d.width} - width_of(frame)) / 2;
  const std::int64_t frame_y = d.y + (std::int64_t{d.height} - height_of(frame)) / 2;
  // The window rectangle may reach past the visible frame (invisible resize borders); the
  // position set is the rectangle's.
  return set_outer_position(PhysicalPosition{clamp_i32(frame_x - (frame.left - outer.left)),
                                             clamp_i32(frame_y - (frame.top - outer.top))});
}

Result<void> Win32WindowOps::focus() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  ::SetForegroundWindow(*window);
  return {};
}

Result<std::optional<DisplayInfo>> Win32WindowOps::current_display() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  HMONITOR monitor = ::MonitorFromWindow(*window, MONITOR_DEFAULTTONULL);
  if (monitor == nullptr) return std::optional<DisplayInfo>{};
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (::GetMonitorInfoW(monitor, &info) == 0) return std::unexpected(last_error("GetMonitorInfoW"));
  UINT dpi_x = 0;
  UINT dpi_y = 0;
  // The monitor's own DPI; the window's stands in where the monitor cannot tell (the window is
  // on that monitor, so under per-monitor awareness both agree).
  double scale = window_scale(*window);
  if (SUCCEEDED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) && dpi_x != 0) {
    scale = dpi_x / kDefaultDpi;
  }
  const RECT& r = info.rcMonitor;
  return std::optional<DisplayInfo>{DisplayInfo{r.left, r.top,
                                                static_cast<std::uint32_t>(width_of(r)),
                                                static_cast<std::uint32_t>(height_of(r)), scale}};
}

Result<void> Win32WindowOps::unminimize() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  if (::IsIconic(*window) != 0) ::ShowWindow(*window, SW_RESTORE);
  return {};
}

Result<void> Win32WindowOps::show() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  ::ShowWindow(*window, SW_SHOW);
  return {};
}

Result<void> Win32WindowOps::start_dragging() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  if (::IsWindowVisible(*window) == 0) return fail("window is not available: it is not shown");
  POINT cursor{};
  if (::GetCursorPos(&cursor) == 0) return std::unexpected(last_error("GetCursorPos"));
  // The page holds the mouse capture while its button is down; the move loop needs it.
  ::ReleaseCapture();
  // Posted rather than sent: the move loop is modal and must not run inside this command.
  const auto point =
      static_cast<LPARAM>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(cursor.x)) |
                          (static_cast<std::uint32_t>(static_cast<std::uint16_t>(cursor.y)) << 16));
  if (::PostMessageW(*window, WM_NCLBUTTONDOWN, HTCAPTION, point) == 0) {
    return std::unexpected(last_error("PostMessageW"));
  }
  return {};
}

Result<void> Win32WindowOps::toggle_maximize() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  ::ShowWindow(*window, ::IsZoomed(*window) != 0 ? SW_RESTORE : SW_MAXIMIZE);
  return {};
}

Result<int> Win32WindowOps::scale_factor() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  return std::max(1, static_cast<int>(std::lround(window_scale(*window))));
}

Result<std::string> Win32WindowOps::title() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  const int length = ::GetWindowTextLengthW(*window);
  if (length <= 0) return std::string();
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(*window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(0, copied)));
  return to_utf8(text);
}

Result<bool> Win32WindowOps::is_maximized() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  return ::IsZoomed(*window) != 0;
}

Result<bool> Win32WindowOps::is_minimized() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  return ::IsIconic(*window) != 0;
}

Result<bool> Win32WindowOps::is_visible() {
  auto window = live();
  return window && ::IsWindowVisible(*window) != 0;
}

Result<PhysicalPosition> Win32WindowOps::cursor_position() {
  if (auto window = live(); !window) return std::unexpected(window.error());
  POINT cursor{};
  if (::GetCursorPos(&cursor) == 0) return std::unexpected(last_error("GetCursorPos"));
  return PhysicalPosition{cursor.x, cursor.y};
}

}  // namespace selka::platform::windows
