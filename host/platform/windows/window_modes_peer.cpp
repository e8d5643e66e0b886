// The wipe-mode switch in a process of its own, for the tests that need a display size or a DPI
// other than the test session's (window_ops_test.cpp starts it on a Wine virtual desktop of the
// size it wants, with the DPI it wants). Opens a normal window, switches it into wipe mode and
// back, and prints what Win32 reports after each step, one "key value..." line each:
//
//   awareness <name>
//   display <x> <y> <width> <height> <scale>          (what WindowOps reports)
//   wipe <x> <y> <client width> <client height> <scale factor>
//   normal <x> <y> <client width> <client height> <frame left> <top> <right> <bottom>
//   minimum <client width> <client height>             (after asking for 300 x 200 logical)
//
// Exits 0, or 1 with "error <text>" when a step fails.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/windows/window_ops.hpp"
#include "window_modes/wipe_mode.hpp"

namespace {

int failed(const std::string& what) {
  std::printf("error %s\n", what.c_str());
  return 1;
}

void print_window(const char* label, HWND window) {
  RECT outer{};
  RECT client{};
  ::GetWindowRect(window, &outer);
  ::GetClientRect(window, &client);
  std::printf("%s %ld %ld %ld %ld", label, outer.left, outer.top, client.right, client.bottom);
}

}  // namespace

int main() {
  using selka::platform::windows::Win32WindowOps;
  const auto awareness = selka::platform::windows::enable_per_monitor_dpi_awareness();
  std::printf("awareness %s\n", std::string(to_string(awareness)).c_str());

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = ::DefWindowProcW;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
  window_class.lpszClassName = L"SelkaWindowModesPeer";
  ::RegisterClassW(&window_class);
  HWND window = ::CreateWindowExW(0, L"SelkaWindowModesPeer", L"Selka Rezi", WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 800, 500, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) return failed("CreateWindowExW failed");
  ::ShowWindow(window, SW_SHOW);

  Win32WindowOps ops(window);
  if (auto r = ops.set_min_inner_size_logical(640, 480); !r) return failed(r.error().message);
  if (auto r = ops.set_inner_size_logical(960, 600); !r) return failed(r.error().message);

  auto display = ops.current_display();
  if (!display) return failed(display.error().message);
  if (!*display) return failed("the window is on no display");
  std::printf("display %d %d %u %u %.17g\n", (*display)->x, (*display)->y, (*display)->width,
              (*display)->height, (*display)->scale);

  selka::WipeState state;
  if (auto r = selka::set_wipe_mode(ops, state, true); !r) return failed(r.error().message);
  print_window("wipe", window);
  std::printf(" %d\n", ops.scale_factor().value_or(0));

  // Nothing saved, so leaving gives the normal size, centred.
  if (auto taken = state.take(); !taken) return failed(taken.error().message);
  if (auto r = selka::set_wipe_mode(ops, state, false); !r) return failed(r.error().message);
  print_window("normal", window);
  RECT outer{};
  ::GetWindowRect(window, &outer);
  std::printf(" %ld %ld %ld %ld\n", outer.left, outer.top, outer.right, outer.bottom);

  if (auto r = ops.set_inner_size_logical(300, 200); !r) return failed(r.error().message);
  RECT client{};
  ::GetClientRect(window, &client);
  std::printf("minimum %ld %ld\n", client.right, client.bottom);
  std::fflush(stdout);
  ::DestroyWindow(window);
  return 0;
}
