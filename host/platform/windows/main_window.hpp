#pragma once
// The main window on Win32: its window class and procedure, sized from the packaged window
// configuration at the window's own DPI and kept at the DPI Windows suggests when it moves to
// another monitor. The browser view fills its client area (on_resize); without the browser view
// it shows a notice instead. The window operations of platform/window.hpp act on hwnd() once
// attached; they also keep its minimum size, which wipe mode changes.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "platform/window.hpp"

namespace selka::platform::windows {

class MainWindow {
 public:
  MainWindow() = default;
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Registers the class and creates the window, hidden; show() shows it.
  Result<void> create();
  void show();
  HWND hwnd() const { return hwnd_; }

  // Called with the client area (physical pixels) whenever it changes size, and once at once.
  void on_resize(std::function<void(const RECT&)> handler);
  // Text painted in the client area, for when there is no browser view to show.
  void set_notice(std::wstring text);
  // Closes the window; the message loop then ends with `code`.
  void close(int code);
  int exit_code() const { return exit_code_; }

  // Runs `task` on the window's thread from its message loop; false once the window is gone.
  bool post(std::function<void()> task) const;

  // The window operations for hwnd(), given once it exists; null until then. They get the
  // configured minimum size, which the window has no other way to hold.
  Result<void> attach_ops(std::unique_ptr<WindowOps> ops);
  WindowOps* ops() const { return hwnd_ ? ops_.get() : nullptr; }

  // The client area's size for the configured logical size at `dpi` (96 is scale 1).
  static SIZE client_size_for_dpi(int logical_width, int logical_height, UINT dpi);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT msg, WPARAM wparam, LPARAM lparam);
  void paint_notice();
  void client_changed();

  HWND hwnd_ = nullptr;
  std::function<void(const RECT&)> on_resize_;
  std::wstring notice_;
  std::unique_ptr<WindowOps> ops_;
  int exit_code_ = 0;
};

}  // namespace selka::platform::windows
