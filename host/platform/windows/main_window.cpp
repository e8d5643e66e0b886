#include "platform/windows/main_window.hpp"

#include <cmath>
#include <cwchar>

#include "config/app_config.hpp"
#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

namespace {

constexpr wchar_t kClassName[] = L"SelkaRezi.MainWindow";
// Tasks posted to the window's thread: the LPARAM owns a std::function<void()>.
constexpr UINT kRunTask = WM_APP + 1;
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW;
constexpr DWORD kExStyle = WS_EX_APPWINDOW;

// The window's outer size for a client area of `client` at `dpi`.
SIZE outer_size(SIZE client, UINT dpi) {
  RECT rect{0, 0, client.cx, client.cy};
  if (!::AdjustWindowRectExForDpi(&rect, kStyle, FALSE, kExStyle, dpi)) {
    ::AdjustWindowRectEx(&rect, kStyle, FALSE, kExStyle);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

SIZE MainWindow::client_size_for_dpi(int logical_width, int logical_height, UINT dpi) {
  const double scale = dpi / 96.0;
  return SIZE{static_cast<LONG>(std::lround(logical_width * scale)),
              static_cast<LONG>(std::lround(logical_height * scale))};
}

MainWindow::~MainWindow() {
  if (hwnd_) {
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    ::DestroyWindow(hwnd_);
  }
}

Result<void> MainWindow::create() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &MainWindow::window_proc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClassName;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return std::unexpected(last_error("RegisterClassExW"));
  }
  auto title = to_wide(config::kMainWindow.title);
  if (!title) return std::unexpected(title.error());
  // Created at the system DPI, then sized for the DPI of the monitor it landed on.
  const UINT system_dpi = ::GetDpiForSystem();
  const auto& cfg = config::kMainWindow;
  const SIZE outer = outer_size(client_size_for_dpi(cfg.width, cfg.height, system_dpi), system_dpi);
  hwnd_ = ::CreateWindowExW(kExStyle, kClassName, title->c_str(), kStyle, CW_USEDEFAULT,
                            CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr, instance, this);
  if (!hwnd_) return std::unexpected(last_error("CreateWindowExW"));
  if (const UINT dpi = ::GetDpiForWindow(hwnd_); dpi != 0 && dpi != system_dpi) {
    const SIZE at_dpi = outer_size(client_size_for_dpi(cfg.width, cfg.height, dpi), dpi);
    ::SetWindowPos(hwnd_, nullptr, 0, 0, at_dpi.cx, at_dpi.cy,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return {};
}

void MainWindow::show() {
  if (!hwnd_) return;
  ::ShowWindow(hwnd_, SW_SHOWNORMAL);
  ::UpdateWindow(hwnd_);
}

void MainWindow::on_resize(std::function<void(const RECT&)> handler) {
  on_resize_ = std::move(handler);
  client_changed();
}

void MainWindow::set_notice(std::wstring text) {
  notice_ = std::move(text);
  if (hwnd_) ::InvalidateRect(hwnd_, nullptr, TRUE);
}

Result<void> MainWindow::attach_ops(std::unique_ptr<WindowOps> ops) {
  ops_ = std::move(ops);
  if (!ops_) return {};
  return ops_->set_min_inner_size_logical(config::kMainWindow.min_width,
                                          config::kMainWindow.min_height);
}

void MainWindow::close(int code) {
  exit_code_ = code;
  if (hwnd_) {
    ::DestroyWindow(hwnd_);  // WM_DESTROY ends the loop
  } else {
    ::PostQuitMessage(exit_code_);
  }
}

bool MainWindow::post(std::function<void()> task) const {
  if (!hwnd_) return false;
  auto* owned = new std::function<void()>(std::move(task));
  if (!::PostMessageW(hwnd_, kRunTask, 0, reinterpret_cast<LPARAM>(owned))) {
    delete owned;
    return false;
  }
  return true;
}

void MainWindow::client_changed() {
  if (!hwnd_ || !on_resize_) return;
  RECT client{};
  if (::GetClientRect(hwnd_, &client)) on_resize_(client);
}

void MainWindow::paint_notice() {
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(hwnd_, &ps);
  if (!notice_.empty()) {
    RECT area{};
    ::GetClientRect(hwnd_, &area);
    const int margin = ::MulDiv(32, static_cast<int>(::GetDpiForWindow(hwnd_)), 96);
    ::InflateRect(&area, -margin, -margin);
    // The message font's size, in a face with Japanese glyphs: the notice is Japanese, and
    // GDI picks a font of the Japanese character set where the named face is missing.
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    LOGFONTW face{};
    face.lfHeight = -::MulDiv(12, static_cast<int>(::GetDpiForWindow(hwnd_)), 72);
    if (::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                     ::GetDpiForWindow(hwnd_))) {
      face = metrics.lfMessageFont;
      face.lfHeight = face.lfHeight * 3 / 2;
    }
    face.lfCharSet = SHIFTJIS_CHARSET;
    std::wcsncpy(face.lfFaceName, L"Yu Gothic UI", LF_FACESIZE - 1);
    HFONT font = ::CreateFontIndirectW(&face);
    HGDIOBJ old = font ? ::SelectObject(dc, font) : nullptr;
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
    ::DrawTextW(dc, notice_.c_str(), static_cast<int>(notice_.size()), &area,
                DT_LEFT | DT_TOP | DT_WORDBREAK | DT_NOPREFIX);
    if (font) {
      ::SelectObject(dc, old);
      ::DeleteObject(font);
    }
  }
  ::EndPaint(hwnd_, &ps);
}

LRESULT CALLBACK MainWindow::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  return self->handle(msg, wparam, lparam);
}

LRESULT MainWindow::handle(UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case kRunTask: {
      const std::unique_ptr<std::function<void()>> task(
          reinterpret_cast<std::function<void()>*>(lparam));
      (*task)();
      return 0;
    }
    case WM_SIZE:
      client_changed();
      return 0;
    case WM_DPICHANGED: {
      // Windows suggests the rectangle that keeps the window's logical size at the new DPI.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      ::InvalidateRect(hwnd_, nullptr, TRUE);
      return 0;
    }
    case WM_PAINT:
      paint_notice();
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(hwnd_);
      return 0;
    case WM_DESTROY:
      ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
      hwnd_ = nullptr;
      ::PostQuitMessage(exit_code_);
      return 0;
    default:
      return ::DefWindowProcW(hwnd_, msg, wparam, lparam);
  }
}

}  // namespace selka::platform::windows
