#include "platform/windows/capture.hpp"

#include <dwmapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

WindowExclusion window_exclusion(const WindowFacts& facts, DWORD own_pid) {
  auto is_class = [&](std::wstring_view name) {
    // Class names compare without regard to case, as Win32 compares them.
    return ::CompareStringOrdinal(facts.class_name.data(),
                                  static_cast<int>(facts.class_name.size()), name.data(),
                                  static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
  };
  if (!facts.visible) return WindowExclusion::hidden;
  if (facts.cloaked.value_or(false)) return WindowExclusion::cloaked;
  if (facts.pid == own_pid) return WindowExclusion::own_process;
  if (is_class(L"Progman")) return WindowExclusion::program_manager;
  if (is_class(L"Button")) return WindowExclusion::button;
  if (facts.tool_window && !facts.has_title) return WindowExclusion::untitled_tool;
  if (facts.frame_width <= 0 || facts.frame_height <= 0) return WindowExclusion::empty_frame;
  return WindowExclusion::none;
}

namespace {

HWND to_hwnd(WindowHandle handle) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(handle));
}
WindowHandle to_handle(HWND window) { return reinterpret_cast<std::uintptr_t>(window); }

LONG width_of(const RECT& r) { return r.right - r.left; }
LONG height_of(const RECT& r) { return r.bottom - r.top; }
bool is_empty(const RECT& r) { return width_of(r) <= 0 || height_of(r) <= 0; }

RECT intersect(const RECT& a, const RECT& b) {
  RECT out{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
  if (is_empty(out)) out = RECT{0, 0, 0, 0};
  return out;
}

// The bounding box of every display, in the coordinates BitBlt reads the screen in.
RECT virtual_screen() {
  const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  return RECT{x, y, x + ::GetSystemMetrics(SM_CXVIRTUALSCREEN),
              y + ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

Error window_gone(HWND window) {
  return Error{fmt::format("window 0x{:x} is gone", reinterpret_cast<std::uintptr_t>(window))};
}

// DWMWA_CLOAKED: nonzero when the window manager keeps a visible window off the screen (another
// virtual desktop, a suspended store app). nullopt where it cannot say: before Windows 8, and
// under Wine, which implements none of the window manager's attributes.
std::optional<bool> read_cloaked(HWND window) {
  DWORD cloaked = 0;
  if (FAILED(::DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked))) {
    return std::nullopt;
  }
  return cloaked != 0;
}

// The visible frame: DWMWA_EXTENDED_FRAME_BOUNDS, the window rectangle without the invisible
// resize borders and the shadow, in physical pixels whatever the DPI awareness. Where the window
// manager cannot answer (Wine answers E_NOTIMPL) the window rectangle stands for it; under Wine
// the two are the same, as Wine draws no invisible borders.
Result<RECT> frame_rect(HWND window) {
  RECT frame{};
  if (SUCCEEDED(
          ::DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame))) {
    return frame;
  }
  if (::GetWindowRect(window, &frame) == 0) return std::unexpected(window_gone(window));
  return frame;
}

std::wstring class_name_of(HWND window) {
  // Class names are at most 256 characters.
  wchar_t name[257] = {};
  const int length = ::GetClassNameW(window, name, 257);
  return std::wstring(name, static_cast<std::size_t>(std::max(0, length)));
}

// Whether the window has a caption text. GetWindowTextW reads another process's window text
// from the system's copy, without sending it a message that a hung program would never answer.
bool has_title(HWND window) {
  wchar_t first[2] = {};
  return ::GetWindowTextW(window, first, 2) > 0;
}

// ---------------------------------------------------------------------------------------------
// GDI owners

struct ScreenDcReleaser {
  void operator()(HDC dc) const { ::ReleaseDC(nullptr, dc); }
};
using screen_dc = std::unique_ptr<std::remove_pointer_t<HDC>, ScreenDcReleaser>;

struct MemoryDcDeleter {
  void operator()(HDC dc) const { ::DeleteDC(dc); }
};
using memory_dc = std::unique_ptr<std::remove_pointer_t<HDC>, MemoryDcDeleter>;

struct ObjectDeleter {
  void operator()(HGDIOBJ object) const { ::DeleteObject(object); }
};
using gdi_object = std::unique_ptr<void, ObjectDeleter>;

// A 32-bit top-down bitmap selected into a memory DC, for GDI to draw into.
class Canvas {
 public:
  static Result<Canvas> create(LONG width, LONG height) {
    Canvas canvas;
    canvas.width_ = width;
    canvas.height_ = height;
    canvas.screen_.reset(::GetDC(nullptr));
    if (!canvas.screen_) return fail("GetDC failed for the screen");
    canvas.dc_.reset(::CreateCompatibleDC(canvas.screen_.get()));
    if (!canvas.dc_) return std::unexpected(last_error("CreateCompatibleDC"));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // Rows top to bottom.
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    canvas.bitmap_.reset(
        ::CreateDIBSection(canvas.screen_.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!canvas.bitmap_ || bits == nullptr) {
      return fail(fmt::format("CreateDIBSection failed for {} x {} pixels", width, height));
    }
    canvas.bits_ = static_cast<std::uint8_t*>(bits);
    canvas.previous_ = ::SelectObject(canvas.dc_.get(), canvas.bitmap_.get());
    return canvas;
  }

  Canvas(Canvas&& other) noexcept { *this = std::move(other); }
  Canvas& operator=(Canvas&& other) noexcept {
    release();
    width_ = other.width_;
    height_ = other.height_;
    screen_ = std::move(other.screen_);
    dc_ = std::move(other.dc_);
    bitmap_ = std::move(other.bitmap_);
    bits_ = std::exchange(other.bits_, nullptr);
    previous_ = std::exchange(other.previous_, nullptr);
    return *this;
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  ~Canvas() { release(); }

  HDC dc() const { return dc_.get(); }
  HDC screen() const { return screen_.get(); }

  // Sets every pixel to a value GDI does not draw: GDI writes the fourth byte of a BI_RGB pixel
  // as 0, so a pixel that still holds 0xff there was not drawn.
  void fill_with_undrawn() {
    const std::size_t pixels = static_cast<std::size_t>(width_) * height_;
    auto* p = reinterpret_cast<std::uint32_t*>(bits_);
    std::fill(p, p + pixels, kUndrawn);
  }
  bool anything_drawn() const {
    ::GdiFlush();
    const std::size_t pixels = static_cast<std::size_t>(width_) * height_;
    const auto* p = reinterpret_cast<const std::uint32_t*>(bits_);
    return std::any_of(p, p + pixels, [](std::uint32_t v) { return v != kUndrawn; });
  }

  // The part `area` (canvas coordinates) as RGBA with opaque alpha. GDI leaves the fourth byte
  // of its BGRx pixels undefined, so it is never read.
  Image to_rgba(const RECT& area) const {
    ::GdiFlush();
    const auto width = static_cast<std::uint32_t>(width_of(area));
    const auto height = static_cast<std::uint32_t>(height_of(area));
    Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    std::uint8_t* out = image.rgba.data();
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint8_t* in = bits_ + (static_cast<std::size_t>(area.top) + y) * stride +
                               static_cast<std::size_t>(area.left) * 4;
      for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 255;
      }
    }
    return image;
  }

 private:
  Canvas() = default;
  void release() {
    if (dc_ && previous_ != nullptr) ::SelectObject(dc_.get(), previous_);
    previous_ = nullptr;
    bitmap_.reset();
    dc_.reset();
    screen_.reset();
  }

  static constexpr std::uint32_t kUndrawn = 0xff010203;

  LONG width_ = 0;
  LONG height_ = 0;
  screen_dc screen_;
  memory_dc dc_;
  gdi_object bitmap_;
  std::uint8_t* bits_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

// What the screen shows inside `rect` (screen coordinates, inside the virtual screen).
Result<Image> grab_screen(const RECT& rect) {
  auto canvas = Canvas::create(width_of(rect), height_of(rect));
  if (!canvas) return std::unexpected(canvas.error());
  // CAPTUREBLT takes layered (transparent) windows in, as the user sees them.
  if (::BitBlt(canvas->dc(), 0, 0, width_of(rect), height_of(rect), canvas->screen(), rect.left,
               rect.top, SRCCOPY | CAPTUREBLT) == 0) {
    return std::unexpected(last_error("BitBlt"));
  }
  Image image = canvas->to_rgba(RECT{0, 0, width_of(rect), height_of(rect)});
  image.x = rect.left;
  image.y = rect.top;
  return image;
}

// The window's own pixels, covered parts included: PrintWindow has the window draw itself, and
// PW_RENDERFULLCONTENT (Windows 8.1 and later) takes the window manager's copy of it, which also
// holds content drawn with DirectX. nullopt when the window refuses or draws nothing; the caller
// then grabs the screen. Wine's PrintWindow hands the window a device context that is valid in
// the calling process only, so another program's window draws nothing there although the call
// succeeds: only the untouched canvas tells.
std::optional<Image> print_window(HWND window, const RECT& visible) {
  // A window that has stopped answering messages would hold the capture until it answers.
  if (::IsHungAppWindow(window) != 0) return std::nullopt;
  RECT outer{};
  if (::GetWindowRect(window, &outer) == 0) return std::nullopt;
  auto canvas = Canvas::create(width_of(outer), height_of(outer));
  if (!canvas) return std::nullopt;
  canvas->fill_with_undrawn();
  if (::PrintWindow(window, canvas->dc(), PW_RENDERFULLCONTENT) == 0) return std::nullopt;
  if (!canvas->anything_drawn()) return std::nullopt;
  Image image = canvas->to_rgba(RECT{visible.left - outer.left, visible.top - outer.top,
                                     visible.right - outer.left, visible.bottom - outer.top});
  image.x = visible.left;
  image.y = visible.top;
  return image;
}

// True when a visible window above `window` in the z-order overlaps `area`.
bool covered(HWND window, const RECT& area) {
  // A window destroyed during the walk can send GetWindow round in circles; the bound ends it.
  constexpr int kMaxWindows = 10000;
  int seen = 0;
  for (HWND above = ::GetWindow(window, GW_HWNDPREV); above != nullptr && seen < kMaxWindows;
       above = ::GetWindow(above, GW_HWNDPREV), ++seen) {
    if (::IsWindowVisible(above) == 0 || ::IsIconic(above) != 0) continue;
    if (read_cloaked(above).value_or(false)) continue;
    auto frame = frame_rect(above);
    if (frame && !is_empty(intersect(*frame, area))) return true;
  }
  return false;
}

// The executable's full path, or empty when the process cannot be asked (it has ended, or it
// runs at a higher integrity level that does not even grant limited queries).
std::wstring image_path(DWORD pid) {
  const unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size) == 0) return {};
  path.resize(size);
  return path;
}

class Win32CaptureComponent final : public CaptureComponent {
 public:
  Win32CaptureComponent() : own_pid_(::GetCurrentProcessId()) {}

  Result<std::vector<WindowHandle>> list_windows() override {
    auto windows = candidates();
    if (!windows) return std::unexpected(windows.error());
    std::vector<WindowHandle> handles;
    handles.reserve(windows->size());
    for (const auto& c : *windows) handles.push_back(to_handle(c.window));
    return handles;
  }

  Result<ProcessId> window_pid(WindowHandle handle) override {
    const HWND window = to_hwnd(handle);
    DWORD pid = 0;
    if (::GetWindowThreadProcessId(window, &pid) == 0) return std::unexpected(window_gone(window));
    return static_cast<ProcessId>(pid);
  }

  Result<bool> window_is_minimized(WindowHandle handle) override {
    const HWND window = to_hwnd(handle);
    if (::IsWindow(window) == 0) return std::unexpected(window_gone(window));
    return ::IsIconic(window) != 0;
  }

  Result<std::uint32_t> window_frame_width(WindowHandle handle) override {
    auto frame = frame_rect(to_hwnd(handle));
    if (!frame) return std::unexpected(frame.error());
    return static_cast<std::uint32_t>(std::max<LONG>(0, width_of(*frame)));
  }

  Result<std::uint32_t> window_frame_height(WindowHandle handle) override {
    auto frame = frame_rect(to_hwnd(handle));
    if (!frame) return std::unexpected(frame.error());
    return static_cast<std::uint32_t>(std::max<LONG>(0, height_of(*frame)));
  }

  Result<Image> capture_window(WindowHandle handle) override {
    const HWND window = to_hwnd(handle);
    auto frame = frame_rect(window);
    if (!frame) return std::unexpected(frame.error());
    if (::IsIconic(window) != 0) {
      return fail(fmt::format("window 0x{:x} is minimised", handle));
    }
    // Only the part on a display has pixels on the screen.
    const RECT visible = intersect(*frame, virtual_screen());
    if (is_empty(visible)) return fail(fmt::format("window 0x{:x} is off screen", handle));
    // Where another window (such as the app's own compact window) lies over this one, the
    // screen shows that window's pixels and not this one's.
    if (covered(window, visible)) {
      if (auto own = print_window(window, visible)) return std::move(*own);
    }
    return grab_screen(visible);
  }

  Result<std::vector<MonitorHandle>> list_displays() override {
    std::vector<MonitorHandle> handles;
    auto collect = [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
      reinterpret_cast<std::vector<MonitorHandle>*>(data)->push_back(
          reinterpret_cast<std::uintptr_t>(monitor));
      return TRUE;
    };
    if (::EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&handles)) == 0) {
      return std::unexpected(last_error("EnumDisplayMonitors"));
    }
    return handles;
  }

  Result<bool> display_is_primary(MonitorHandle handle) override {
    auto info = monitor_info(handle);
    if (!info) return std::unexpected(info.error());
    return (info->dwFlags & MONITORINFOF_PRIMARY) != 0;
  }

  Result<Image> capture_display(MonitorHandle handle) override {
    auto info = monitor_info(handle);
    if (!info) return std::unexpected(info.error());
    const RECT visible = intersect(info->rcMonitor, virtual_screen());
    if (is_empty(visible)) return fail(fmt::format("display {} lies outside the screen", handle));
    return grab_screen(visible);
  }

  bool distinguishes_windows() const override { return true; }

  Result<std::vector<WindowArea>> window_areas() override {
    auto windows = candidates();
    if (!windows) return std::unexpected(windows.error());
    std::vector<WindowArea> areas;
    // A program's windows share its names; the process is asked once.
    std::map<DWORD, std::vector<std::string>> process_names;
    for (const auto& c : *windows) {
      if (c.minimized) continue;  // Minimised windows show nowhere.
      auto known = process_names.find(c.pid);
      if (known == process_names.end()) {
        known = process_names.emplace(c.pid, names_of_process(c.pid)).first;
      }
      std::vector<std::string> names;
      if (auto klass = to_utf8(c.class_name); klass && !klass->empty()) {
        names.push_back(std::move(*klass));
      }
      names.insert(names.end(), known->second.begin(), known->second.end());
      areas.push_back(
          WindowArea{to_handle(c.window),
                     ScreenRect{c.frame.left, c.frame.top, width_of(c.frame), height_of(c.frame)},
                     std::move(names), static_cast<ProcessId>(c.pid)});
    }
    return areas;
  }

 private:
  struct Candidate {
    HWND window = nullptr;
    DWORD pid = 0;
    bool minimized = false;
    RECT frame{};
    std::wstring class_name;
  };

  // The top-level windows that pass the exclusion test, topmost first. EnumWindows walks the
  // z-order from the top, and unlike a GetWindow walk it cannot be sent round in circles by a
  // window destroyed on the way.
  Result<std::vector<Candidate>> candidates() {
    std::vector<HWND> all;
    auto collect = [](HWND window, LPARAM data) -> BOOL {
      reinterpret_cast<std::vector<HWND>*>(data)->push_back(window);
      return TRUE;
    };
    ::SetLastError(ERROR_SUCCESS);
    if (::EnumWindows(collect, reinterpret_cast<LPARAM>(&all)) == 0 &&
        ::GetLastError() != ERROR_SUCCESS) {
      return std::unexpected(last_error("EnumWindows"));
    }
    std::vector<Candidate> windows;
    for (const HWND window : all) {
      // The cheap test first: most top-level windows are hidden helper windows.
      if (::IsWindowVisible(window) == 0) continue;
      WindowFacts facts;
      facts.visible = true;
      facts.cloaked = read_cloaked(window);
      if (::GetWindowThreadProcessId(window, &facts.pid) == 0) continue;  // Gone.
      facts.class_name = class_name_of(window);
      facts.tool_window = (::GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0;
      facts.has_title = has_title(window);
      auto frame = frame_rect(window);
      if (!frame) continue;
      facts.frame_width = width_of(*frame);
      facts.frame_height = height_of(*frame);
      if (window_exclusion(facts, own_pid_) != WindowExclusion::none) continue;
      windows.push_back(Candidate{window, facts.pid, ::IsIconic(window) != 0, *frame,
                                  std::move(facts.class_name)});
    }
    return windows;
  }

  // The names a user may know a program by: its executable's file name ("notepad.exe") and the
  // same without the extension ("notepad"), as a list written on Linux names it.
  static std::vector<std::string> names_of_process(DWORD pid) {
    std::vector<std::string> names;
    const std::filesystem::path path(image_path(pid));
    if (auto file = to_utf8(path.filename().wstring()); file && !file->empty()) {
      names.push_back(std::move(*file));
    }
    if (auto stem = to_utf8(path.stem().wstring());
        stem && !stem->empty() && (names.empty() || *stem != names.front())) {
      names.push_back(std::move(*stem));
    }
    return names;
  }

  static Result<MONITORINFO> monitor_info(MonitorHandle handle) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (::GetMonitorInfoW(reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(handle)), &info) ==
        0) {
      return fail(fmt::format("unknown display {}", handle));
    }
    return info;
  }

  DWORD own_pid_;
};

}  // namespace

std::unique_ptr<CaptureComponent> make_win32_capture_component() {
  return std::make_unique<Win32CaptureComponent>();
}

}  // namespace selka::platform::windows
