// The Windows capture path under Wine, on the same synthetic desktop as bench_capture (the X11
// path): a full-screen window of this process shows the picture, so a capture, which never
// chooses the calling process's windows, falls back to the display, as bench_capture's root
// background makes it do. Times, on the same pixels and in the same run:
//   grab     - the capture component's display grab of the primary monitor (BitBlt, to RGBA)
//   encode   - encode_jpeg (libjpeg-turbo cross-built from the Linux library's source)
//   base64   - base64_encode of the JPEG
//   capture  - what the capture_frames command does: a worker thread, a new component, the
//              window listing, the display fallback, grab, encode, base64 and the JSON text
//   window   - a 1400 x 900 window's grab, alone (BitBlt) and with a 320 x 264 window over it
//              (PrintWindow, the compact window's case)
// and prints the median milliseconds and the JPEG size, labelled as bench_capture labels them.
//
//   bench_capture_windows [iterations]      (under scripts/wine-session.sh)

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../synthetic_desktop.hpp"
#include "support/stats.hpp"
#include "capture/capture.hpp"
#include "platform/windows/capture.hpp"
#include "platform/windows/window_ops.hpp"
#include "testing/win32_windows.hpp"

namespace {

using selka::testing::win32::pump_messages;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, row by row: GDI's BGRx in memory.
};

Picture g_picture;

LRESULT CALLBACK picture_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(window, &paint);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = g_picture.width;
    info.bmiHeader.biHeight = -g_picture.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    ::SetDIBitsToDevice(
        dc, 0, 0, static_cast<DWORD>(g_picture.width), static_cast<DWORD>(g_picture.height), 0, 0,
        0, static_cast<UINT>(g_picture.height), g_picture.pixels.data(), &info, DIB_RGB_COLORS);
    ::EndPaint(window, &paint);
    return 0;
  }
  if (message == WM_ERASEBKGND) return 1;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void pump_for(int ms) {
  const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(ms);
  while (::GetTickCount64() < end) {
    pump_messages();
    ::Sleep(5);
  }
}

// Runs `work` on a worker thread, as the command runs a capture, while this thread keeps
// dispatching its windows' messages (PrintWindow asks the window's own thread to draw).
void on_worker(const std::function<void()>& work) {
  std::atomic<bool> done = false;
  std::thread worker([&] {
    work();
    done = true;
  });
  while (!done) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    pump_messages();
  }
  worker.join();
}

HWND solid_window(int x, int y, int width, int height, COLORREF colour, DWORD ex_style) {
  HWND window =
      ::CreateWindowExW(ex_style, L"SelkaBenchSolid", L"bench window", WS_POPUP, x, y, width,
                        height, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  selka::testing::win32::set_colour(window, colour);
  ::ShowWindow(window, SW_SHOWNOACTIVATE);
  ::UpdateWindow(window);
  pump_for(200);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  selka::platform::windows::enable_per_monitor_dpi_awareness();
  g_picture.width = ::GetSystemMetrics(SM_CXSCREEN);
  g_picture.height = ::GetSystemMetrics(SM_CYSCREEN);
  g_picture.pixels = selka::bench::synthetic_desktop(g_picture.width, g_picture.height);

  WNDCLASSW window_class{};
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpfnWndProc = picture_proc;
  window_class.lpszClassName = L"SelkaBenchPicture";
  ::RegisterClassW(&window_class);
  selka::testing::win32::register_solid_class(L"SelkaBenchSolid");
  HWND desktop = ::CreateWindowExW(0, L"SelkaBenchPicture", L"synthetic desktop", WS_POPUP, 0, 0,
                                   g_picture.width, g_picture.height, nullptr, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr);
  ::ShowWindow(desktop, SW_SHOWNOACTIVATE);
  ::UpdateWindow(desktop);
  pump_for(500);

  auto component = selka::platform::windows::make_win32_capture_component();
  auto displays = component->list_displays();
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "bench_capture_windows: no display\n");
    return 1;
  }
  selka::platform::MonitorHandle monitor = displays->front();
  for (const auto d : *displays) {
    if (component->display_is_primary(d).value_or(false)) monitor = d;
  }
  auto first = component->capture_display(monitor);
  if (!first) {
    std::fprintf(stderr, "bench_capture_windows: grab failed: %s\n", first.error().message.c_str());
    return 1;
  }
  const selka::platform::Image image = std::move(*first);
  // The grab must show the picture exactly, or the figures would be for other pixels.
  bool grab_ok = image.width == static_cast<std::uint32_t>(g_picture.width) &&
                 image.height == static_cast<std::uint32_t>(g_picture.height);
  for (std::size_t i = 0; grab_ok && i < g_picture.pixels.size(); ++i) {
    const std::uint32_t rgb = g_picture.pixels[i];
    grab_ok = image.rgba[i * 4] == ((rgb >> 16) & 0xff) &&
              image.rgba[i * 4 + 1] == ((rgb >> 8) & 0xff) && image.rgba[i * 4 + 2] == (rgb & 0xff);
  }
  const auto jpeg = selka::capture::encode_jpeg(image);
  if (!jpeg) {
    std::fprintf(stderr, "bench_capture_windows: encode failed: %s\n",
                 jpeg.error().message.c_str());
    return 1;
  }
  const std::string base64 = selka::capture::base64_encode(*jpeg);

  double grab = 0;
  double encode = 0;
  double b64 = 0;
  on_worker([&] {
    grab = bench::median_ms(iterations, [&] {
      auto grabbed = component->capture_display(monitor);
      if (!grabbed || grabbed->rgba != image.rgba) grab_ok = false;
    });
    encode = bench::median_ms(iterations, [&] { (void)selka::capture::encode_jpeg(image); });
    b64 = bench::median_ms(iterations, [&] { (void)selka::capture::base64_encode(*jpeg); });
  });

  bool capture_ok = true;
  std::size_t answer_chars = 0;
  const double command = bench::median_ms(iterations, [&] {
    on_worker([&] {
      auto c = selka::platform::windows::make_win32_capture_component();
      auto frame = selka::capture::capture_frames_blocking(*c, ::GetCurrentProcessId());
      if (!frame) {
        capture_ok = false;
        return;
      }
      answer_chars = frame->image_base64.size();
      const std::string text =
          nlohmann::json::array({selka::capture::to_json(std::move(*frame))}).dump();
      if (text.size() < answer_chars) capture_ok = false;
    });
  });

  HWND subject = solid_window(100, 80, 1400, 900, RGB(32, 192, 64), 0);
  bool window_ok = true;
  auto grab_window = [&] {
    on_worker([&] {
      auto c = selka::platform::windows::make_win32_capture_component();
      if (!c->capture_window(reinterpret_cast<std::uintptr_t>(subject))) window_ok = false;
    });
  };
  const double window_alone = bench::median_ms(iterations, grab_window);
  HWND cover = solid_window(1000, 600, 320, 264, RGB(32, 64, 208), WS_EX_TOPMOST);
  const double window_covered = bench::median_ms(iterations, grab_window);
  ::DestroyWindow(cover);
  ::DestroyWindow(subject);
  ::DestroyWindow(desktop);

  std::printf("screen %d x %d, median of %d runs (Wine)\n", g_picture.width, g_picture.height,
              iterations);
  std::printf("  %-34s %9.1f ms%s\n", "grab (BitBlt, to RGBA)", grab,
              grab_ok ? "" : "  (a grab FAILED or differed from the picture)");
  std::printf("  %-34s %9.1f ms   %8zu bytes\n", "encode (encode_jpeg)", encode, jpeg->size());
  std::printf("  %-34s %9.1f ms   %8zu chars\n", "base64", b64, base64.size());
  std::printf("  %-34s %9.1f ms   %8zu chars%s\n", "whole capture_frames work", command,
              answer_chars, capture_ok ? "" : "  (FAILED)");
  std::printf("  %-34s %9.1f ms%s\n", "window grab, 1400 x 900, uncovered", window_alone,
              window_ok ? "" : "  (FAILED)");
  std::printf("  %-34s %9.1f ms\n", "  same, 320 x 264 window over it", window_covered);
  return grab_ok && capture_ok && window_ok ? 0 : 1;
}
