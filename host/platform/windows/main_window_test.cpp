// The main window as a real Win32 window under Wine: its client area at the configured size,
// the smallest size it can be dragged to, tasks posted from other threads, the notice, and the
// message loop's end with the code it was closed with; and the opener's refusals.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "config/app_config.hpp"
#include "platform/windows/main_window.hpp"
#include "platform/windows/shell_opener.hpp"
#include "platform/windows/window_ops.hpp"

namespace selka::platform::windows {
namespace {

// Runs the thread's message loop until WM_QUIT and answers its code.
int pump() {
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

TEST(MainWindow, ClientSizeFollowsTheDpi) {
  EXPECT_EQ(MainWindow::client_size_for_dpi(960, 600, 96).cx, 960);
  EXPECT_EQ(MainWindow::client_size_for_dpi(960, 600, 144).cx, 1440);
  EXPECT_EQ(MainWindow::client_size_for_dpi(960, 600, 144).cy, 900);
  EXPECT_EQ(MainWindow::client_size_for_dpi(3, 5, 144).cx, 5) << "rounded, not cut";
  EXPECT_EQ(MainWindow::client_size_for_dpi(3, 5, 144).cy, 8) << "rounded, not cut";
}

TEST(MainWindow, OpensAtTheConfiguredSizeAndEndsTheLoopWithItsCode) {
  MainWindow window;
  ASSERT_TRUE(window.create());
  const UINT dpi = ::GetDpiForWindow(window.hwnd());
  std::vector<RECT> sizes;
  window.on_resize([&](const RECT& r) { sizes.push_back(r); });
  ASSERT_EQ(sizes.size(), 1u) << "the handler learns the size at once";
  const SIZE expected =
      MainWindow::client_size_for_dpi(config::kMainWidth, config::kMainHeight, dpi);
  EXPECT_EQ(sizes[0].right - sizes[0].left, expected.cx);
  EXPECT_EQ(sizes[0].bottom - sizes[0].top, expected.cy);

  // Once the window operations are attached, the smallest size a drag can reach holds the
  // configured minimum client area; the compact mode's smaller minimum, set through them, is not
  // held up by it.
  EXPECT_EQ(window.ops(), nullptr);
  ASSERT_TRUE(window.attach_ops(std::make_unique<Win32WindowOps>(window.hwnd())));
  ASSERT_NE(window.ops(), nullptr);
  RECT frame{0, 0, 0, 0};
  ::AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_APPWINDOW, dpi);
  auto min_track_size = [&] {
    MINMAXINFO limits{};
    ::SendMessageW(window.hwnd(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
    return SIZE{limits.ptMinTrackSize.x - (frame.right - frame.left),
                limits.ptMinTrackSize.y - (frame.bottom - frame.top)};
  };
  const SIZE minimum =
      MainWindow::client_size_for_dpi(config::kMainMinWidth, config::kMainMinHeight, dpi);
  EXPECT_EQ(min_track_size().cx, minimum.cx);
  EXPECT_EQ(min_track_size().cy, minimum.cy);
  ASSERT_TRUE(window.ops()->set_min_inner_size_logical(config::kCompactMinWidth,
                                                       config::kCompactMinHeight));
  const SIZE compact =
      MainWindow::client_size_for_dpi(config::kCompactMinWidth, config::kCompactMinHeight, dpi);
  EXPECT_EQ(min_track_size().cx, compact.cx);
  EXPECT_EQ(min_track_size().cy, compact.cy);

  window.show();
  window.set_notice(L"ランタイムがありません");
  ::SetWindowPos(window.hwnd(), nullptr, 0, 0, 1200, 800, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_GE(sizes.size(), 2u) << "a new size reaches the handler";

  // A task posted from another thread runs on the window's thread, and closes it with 7.
  const DWORD window_thread = ::GetCurrentThreadId();
  DWORD ran_on = 0;
  std::thread other([&] {
    EXPECT_TRUE(window.post([&] {
      ran_on = ::GetCurrentThreadId();
      window.close(7);
    }));
  });
  other.join();
  EXPECT_EQ(pump(), 7);
  EXPECT_EQ(ran_on, window_thread);
  EXPECT_EQ(window.hwnd(), nullptr);
  EXPECT_EQ(window.ops(), nullptr) << "no operations on a window that is gone";
  EXPECT_FALSE(window.post([] {})) << "nothing is posted to a window that is gone";
}

// ShellExecuteW would as readily start a program or open a file as a link: the opener refuses
// everything but well-formed web, mail and phone links before it is called. (Links it takes are
// not opened here, which would start the desktop's browser.)
TEST(ShellOpener, RefusesWhatIsNotAWebMailOrPhoneLink) {
  ShellOpener opener;
  for (const char* url : {"C:\\Windows\\System32\\calc.exe", "file:///C:/Windows/win.ini",
                          "http:/etc/passwd", "http:///etc/passwd", "http:\\\\evil\\x",
                          "javascript:alert(1)", "ms-settings:", "\\\\server\\share\\x.exe"}) {
    auto opened = opener.open(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error().message.find("C:"), std::string::npos) << "names no path";
  }
  EXPECT_FALSE(opener.open("https://example.com/" + std::string(9000, 'a')));
}

}  // namespace
}  // namespace selka::platform::windows
