// The Win32 window operations and the wipe-mode switch on real windows under Wine (run by
// scripts/test-tier.sh windows). What each request did is read back from Win32 directly (window
// styles, rectangles, z-order, the foreground window), independently of the code under test.
//
// Wine 8 differs from Windows in ways the code handles and the tests name:
// - it refuses per-monitor v2 DPI awareness (ERROR_INVALID_PARAMETER), so the process falls back
//   to per-monitor v1;
// - its DPI is one value for every monitor (HKCU\Control Panel\Desktop LogPixels, read when a
//   process starts), so the scale factors are tested in child processes started with another
//   value, each on a Wine virtual desktop of the display size it needs;
// - it has no compositor: no drop shadow to switch, and no extended frame bounds (the window
//   rectangle stands for the frame);
// - it has no virtual desktops of the shell's kind: that the tool-window style keeps the compact
//   window on all of them is Windows' behaviour and cannot be seen here; the style is checked.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/win32.hpp"
#include "platform/windows/window_ops.hpp"
#include "testing/win32_windows.hpp"
#include "window_modes/wipe_mode.hpp"

namespace selka::platform::windows {
namespace {

using namespace std::chrono_literals;
using selka::testing::win32::pump_messages;
using selka::testing::win32::pump_until;

DpiAwareness g_awareness = DpiAwareness::unaware;

class DpiAwarenessSetUp : public ::testing::Environment {
 public:
  void SetUp() override { g_awareness = enable_per_monitor_dpi_awareness(); }
};
[[maybe_unused]] ::testing::Environment* const kDpiAwareness =
    ::testing::AddGlobalTestEnvironment(new DpiAwarenessSetUp);

LONG_PTR style_of(HWND w) { return ::GetWindowLongPtrW(w, GWL_STYLE); }
LONG_PTR ex_style_of(HWND w) { return ::GetWindowLongPtrW(w, GWL_EXSTYLE); }

PhysicalSize client_size(HWND w) {
  RECT r{};
  ::GetClientRect(w, &r);
  return {static_cast<std::uint32_t>(r.right), static_cast<std::uint32_t>(r.bottom)};
}

RECT window_rect(HWND w) {
  RECT r{};
  ::GetWindowRect(w, &r);
  return r;
}

PhysicalPosition origin(HWND w) {
  const RECT r = window_rect(w);
  return {r.left, r.top};
}

// The display the window is on, read straight from Win32.
DisplayInfo display_of(HWND w) {
  HMONITOR monitor = ::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ::GetMonitorInfoW(monitor, &info);
  return DisplayInfo{info.rcMonitor.left, info.rcMonitor.top,
                     static_cast<std::uint32_t>(info.rcMonitor.right - info.rcMonitor.left),
                     static_cast<std::uint32_t>(info.rcMonitor.bottom - info.rcMonitor.top),
                     ::GetDpiForWindow(w) / 96.0};
}

class Win32WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = ::DefWindowProcW;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
    window_class.lpszClassName = L"SelkaWindowOpsTest";
    ::RegisterClassW(&window_class);
  }

  void SetUp() override {
    // As the shell makes it: an ordinary framed window of 960 x 600 logical pixels.
    RECT r{0, 0, 960, 600};
    ::AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, ::GetDpiForSystem());
    window_ = ::CreateWindowExW(0, L"SelkaWindowOpsTest", L"Selka Rezi window test",
                                WS_OVERLAPPEDWINDOW, 100, 80, r.right - r.left, r.bottom - r.top,
                                nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(window_, nullptr);
    ::ShowWindow(window_, SW_SHOW);
    pump_messages();
    ops_ = std::make_unique<Win32WindowOps>(window_);
    ASSERT_TRUE(ops_->set_min_inner_size_logical(640, 480));
  }

  void TearDown() override {
    ops_.reset();
    if (window_ != nullptr && ::IsWindow(window_)) ::DestroyWindow(window_);
    pump_messages();
  }

  PhysicalPosition compact_spot() { return compact_position(display_of(window_)); }

  bool in_wipe_state() {
    const LONG_PTR style = style_of(window_);
    return (style & WS_CAPTION) == 0 && (style & WS_THICKFRAME) == 0 && (style & WS_POPUP) != 0 &&
           (ex_style_of(window_) & WS_EX_TOPMOST) != 0 &&
           (ex_style_of(window_) & WS_EX_TOOLWINDOW) != 0 && ::IsWindowVisible(window_);
  }

  bool in_normal_state() {
    const LONG_PTR style = style_of(window_);
    return (style & WS_CAPTION) == WS_CAPTION && (style & WS_THICKFRAME) != 0 &&
           (style & WS_MAXIMIZEBOX) != 0 && (style & WS_POPUP) == 0 &&
           (ex_style_of(window_) & WS_EX_TOPMOST) == 0 &&
           (ex_style_of(window_) & WS_EX_TOOLWINDOW) == 0 && ::IsWindowVisible(window_);
  }

  HWND window_ = nullptr;
  std::unique_ptr<Win32WindowOps> ops_;
};

TEST(DpiAwareness, ProcessIsPerMonitorAware) {
  // Wine 8 refuses per-monitor v2 as an invalid parameter; the fallback is per-monitor v1.
  EXPECT_TRUE(g_awareness == DpiAwareness::per_monitor_v2 ||
              g_awareness == DpiAwareness::per_monitor)
      << to_string(g_awareness);
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()),
            DPI_AWARENESS_PER_MONITOR_AWARE);
  // Asking again changes nothing and answers the same.
  EXPECT_EQ(enable_per_monitor_dpi_awareness(), g_awareness);
}

TEST_F(Win32WindowTest, WipeModeRoundTripRestoresTheExactGeometry) {
  const PhysicalPosition normal_spot{233, 141};
  const PhysicalSize normal_size{1001, 613};
  ASSERT_TRUE(ops_->set_inner_size_physical(normal_size));
  ASSERT_TRUE(ops_->set_outer_position(normal_spot));
  EXPECT_EQ(client_size(window_), normal_size);
  EXPECT_EQ(origin(window_), normal_spot);

  WipeState state;
  auto entered = set_wipe_mode(*ops_, state, true);
  ASSERT_TRUE(entered) << entered.error().message;
  EXPECT_TRUE(in_wipe_state()) << std::hex << style_of(window_) << " " << ex_style_of(window_);
  const double scale = ::GetDpiForWindow(window_) / 96.0;
  EXPECT_EQ(client_size(window_),
            (PhysicalSize{static_cast<std::uint32_t>(std::lround(320 * scale)),
                          static_cast<std::uint32_t>(std::lround(264 * scale))}));
  // Without a frame the window rectangle is the content.
  const RECT compact = window_rect(window_);
  EXPECT_EQ(static_cast<std::uint32_t>(compact.right - compact.left), client_size(window_).width);
  EXPECT_EQ(origin(window_), compact_spot());
  ASSERT_TRUE(state.peek().value().has_value());
  EXPECT_EQ(state.peek().value()->size, normal_size);
  EXPECT_EQ(state.peek().value()->position, normal_spot);

  auto left = set_wipe_mode(*ops_, state, false);
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_TRUE(in_normal_state()) << std::hex << style_of(window_) << " " << ex_style_of(window_);
  EXPECT_EQ(client_size(window_), normal_size);
  EXPECT_EQ(origin(window_), normal_spot);
  EXPECT_FALSE(state.peek().value().has_value());
}

TEST_F(Win32WindowTest, LeavingWithoutEnteringCentresANormalWindow) {
  ASSERT_TRUE(ops_->set_outer_position({17, 19}));
  WipeState state;
  ASSERT_TRUE(set_wipe_mode(*ops_, state, false));
  EXPECT_TRUE(in_normal_state());
  EXPECT_EQ(client_size(window_), (PhysicalSize{960, 600}));
  // Wine draws no invisible borders, so the window rectangle is the visible frame.
  const RECT r = window_rect(window_);
  const DisplayInfo d = display_of(window_);
  EXPECT_EQ(origin(window_),
            (PhysicalPosition{static_cast<std::int32_t>(
                                  d.x + (static_cast<long>(d.width) - (r.right - r.left)) / 2),
                              static_cast<std::int32_t>(
                                  d.y + (static_cast<long>(d.height) - (r.bottom - r.top)) / 2)}));
}

TEST_F(Win32WindowTest, EnteringTwiceThenLeavingKeepsTheCompactPlaceButFramed) {
  WipeState state;
  ASSERT_TRUE(set_wipe_mode(*ops_, state, true));
  ASSERT_TRUE(set_wipe_mode(*ops_, state, true));
  ASSERT_TRUE(set_wipe_mode(*ops_, state, false));
  EXPECT_TRUE(in_normal_state());
  EXPECT_EQ(origin(window_), compact_spot());
  // The saved compact size is below the normal minimum, which holds here as on X11.
  EXPECT_EQ(client_size(window_), (PhysicalSize{640, 480}));
}

TEST_F(Win32WindowTest, MinimumSizeHoldsForTheProgramAndForTheUser) {
  ASSERT_TRUE(ops_->set_inner_size_logical(300, 200));
  EXPECT_EQ(client_size(window_), (PhysicalSize{640, 480}));

  // A resize from outside (the user's drag ends in SetWindowPos too) is held by the minimum
  // that the chained window procedure answers to WM_GETMINMAXINFO.
  ::SetWindowPos(window_, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(client_size(window_), (PhysicalSize{640, 480}));
  MINMAXINFO info{};
  ::SendMessageW(window_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  const RECT r = window_rect(window_);
  EXPECT_EQ(info.ptMinTrackSize.x, r.right - r.left);
  EXPECT_EQ(info.ptMinTrackSize.y, r.bottom - r.top);

  // A larger minimum grows a window that is smaller at once.
  ASSERT_TRUE(ops_->set_min_inner_size_logical(800, 500));
  EXPECT_EQ(client_size(window_), (PhysicalSize{800, 500}));
}

int g_shell_messages = 0;
LRESULT CALLBACK shell_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_APP + 7) return ++g_shell_messages;
  return ::DefWindowProcW(window, message, wparam, lparam);
}

TEST(Win32WindowProcedure, ChainsInFrontOfTheShellsAndUnhooksAfterwards) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = shell_proc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"SelkaWindowOpsShell";
  ::RegisterClassW(&window_class);
  HWND window = ::CreateWindowExW(0, L"SelkaWindowOpsShell", L"shell", WS_OVERLAPPEDWINDOW, 10, 10,
                                  900, 700, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  const LONG_PTR shell = ::GetWindowLongPtrW(window, GWLP_WNDPROC);
  {
    auto first = std::make_unique<Win32WindowOps>(window);
    EXPECT_NE(::GetWindowLongPtrW(window, GWLP_WNDPROC), shell);
    // The shell's procedure still answers its own messages.
    EXPECT_EQ(::SendMessageW(window, WM_APP + 7, 0, 0), 1);
    // A second object takes the window over; the first one's end leaves it working.
    Win32WindowOps second(window);
    first.reset();
    ASSERT_TRUE(second.set_min_inner_size_logical(700, 500));
    ::SetWindowPos(window, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    EXPECT_EQ(client_size(window), (PhysicalSize{700, 500}));
    EXPECT_EQ(::SendMessageW(window, WM_APP + 7, 0, 0), 2);
  }
  EXPECT_EQ(::GetWindowLongPtrW(window, GWLP_WNDPROC), shell);
  EXPECT_EQ(::SendMessageW(window, WM_APP + 7, 0, 0), 3);
  ::DestroyWindow(window);
}

TEST_F(Win32WindowTest, InvalidSizesAreRefusedAndChangeNothing) {
  const PhysicalSize before = client_size(window_);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ops_->set_inner_size_logical(nan, 300).error().message, "invalid window width: nan");
  EXPECT_FALSE(ops_->set_inner_size_logical(0, 300));
  EXPECT_FALSE(ops_->set_inner_size_logical(400, 1e9));
  EXPECT_FALSE(ops_->set_min_inner_size_logical(-1, 300));
  EXPECT_FALSE(ops_->set_inner_size_physical({0, 10}));
  EXPECT_FALSE(ops_->set_inner_size_physical({70000, 10}));
  EXPECT_EQ(client_size(window_), before);
}

TEST_F(Win32WindowTest, CompactWindowStaysAboveAnotherWindowThatHasFocus) {
  WipeState state;
  ASSERT_TRUE(set_wipe_mode(*ops_, state, true));
  HWND other = ::CreateWindowExW(0, L"SelkaWindowOpsTest", L"other", WS_OVERLAPPEDWINDOW, 50, 50,
                                 800, 600, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  ::ShowWindow(other, SW_SHOW);
  ::SetForegroundWindow(other);
  ASSERT_TRUE(pump_until([&] { return ::GetForegroundWindow() == other; }));
  // The compact window lies above the active one in the z-order.
  bool above = false;
  for (HWND w = ::GetTopWindow(nullptr); w != nullptr; w = ::GetWindow(w, GW_HWNDNEXT)) {
    if (w == window_) above = true;
    if (w == other) break;
  }
  EXPECT_TRUE(above) << "the other window came first";

  // Taking the focus back is what the switch ends with.
  ASSERT_TRUE(ops_->focus());
  EXPECT_TRUE(pump_until([&] { return ::GetForegroundWindow() == window_; }));
  ::DestroyWindow(other);
}

TEST_F(Win32WindowTest, ShadowRequestsSucceedAndLeaveTheStylesAlone) {
  // Wine has no compositor (DwmIsCompositionEnabled says no): there is no shadow to switch.
  const LONG_PTR style = style_of(window_);
  ASSERT_TRUE(ops_->set_shadow(false));
  ASSERT_TRUE(ops_->set_shadow(true));
  EXPECT_EQ(style_of(window_), style);
}

TEST_F(Win32WindowTest, AllWorkspacesMakesAToolWindowAndKeepsATaskbarRequest) {
  ::SetWindowLongPtrW(window_, GWL_EXSTYLE, ex_style_of(window_) | WS_EX_APPWINDOW);
  ASSERT_TRUE(ops_->set_visible_on_all_workspaces(true));
  EXPECT_NE(ex_style_of(window_) & WS_EX_TOOLWINDOW, 0);
  EXPECT_EQ(ex_style_of(window_) & WS_EX_APPWINDOW, 0) << "it would keep the taskbar button";
  EXPECT_TRUE(::IsWindowVisible(window_));
  ASSERT_TRUE(ops_->set_visible_on_all_workspaces(false));
  EXPECT_EQ(ex_style_of(window_) & WS_EX_TOOLWINDOW, 0);
  EXPECT_NE(ex_style_of(window_) & WS_EX_APPWINDOW, 0);
  EXPECT_TRUE(::IsWindowVisible(window_));
}

TEST_F(Win32WindowTest, MaximizeMinimizeAndShowRequestsTakeEffect) {
  ASSERT_TRUE(ops_->toggle_maximize());
  EXPECT_TRUE(ops_->is_maximized().value_or(false));
  EXPECT_TRUE(::IsZoomed(window_));
  ASSERT_TRUE(ops_->toggle_maximize());
  EXPECT_FALSE(::IsZoomed(window_));

  // A size asked for while maximised is the normal window's.
  ASSERT_TRUE(ops_->toggle_maximize());
  ASSERT_TRUE(ops_->set_inner_size_physical({700, 500}));
  EXPECT_FALSE(::IsZoomed(window_));
  EXPECT_EQ(client_size(window_), (PhysicalSize{700, 500}));

  ::ShowWindow(window_, SW_MINIMIZE);
  EXPECT_TRUE(ops_->is_minimized().value_or(false));
  ASSERT_TRUE(ops_->unminimize());
  EXPECT_FALSE(::IsIconic(window_));
  EXPECT_FALSE(ops_->is_minimized().value_or(true));

  ::ShowWindow(window_, SW_HIDE);
  EXPECT_FALSE(ops_->is_visible().value_or(true));
  ASSERT_TRUE(ops_->show());
  EXPECT_TRUE(ops_->is_visible().value_or(false));
}

TEST_F(Win32WindowTest, QueriesAnswerWhatWin32Knows) {
  ::SetWindowTextW(window_, L"セルカ・レジ");
  EXPECT_EQ(ops_->title().value_or(""), "セルカ・レジ");
  EXPECT_EQ(ops_->scale_factor().value_or(0), 1);
  ASSERT_TRUE(::SetCursorPos(321, 234));
  EXPECT_TRUE(pump_until([&] {
    return ops_->cursor_position().value_or(PhysicalPosition{}) == PhysicalPosition{321, 234};
  }));
  auto display = ops_->current_display();
  ASSERT_TRUE(display && *display);
  const DisplayInfo expected = display_of(window_);
  EXPECT_EQ((*display)->x, expected.x);
  EXPECT_EQ((*display)->width, expected.width);
  EXPECT_EQ((*display)->height, expected.height);
  EXPECT_DOUBLE_EQ((*display)->scale, expected.scale);
  EXPECT_EQ(ops_->inner_size().value_or(PhysicalSize{}), client_size(window_));
  EXPECT_EQ(ops_->outer_position().value_or(PhysicalPosition{}), origin(window_));

  // A window moved wholly off every display is on none.
  ASSERT_TRUE(ops_->set_outer_position({-20000, -20000}));
  auto none = ops_->current_display();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(ops_->center().error().message, "window is not on any display");
}

TEST_F(Win32WindowTest, DraggingMovesTheWindowWithThePointer) {
  // The compact window has no title bar; the page's drag region is the only way to move it.
  WipeState state;
  ASSERT_TRUE(set_wipe_mode(*ops_, state, true));
  const PhysicalPosition start = origin(window_);
  ::SetCursorPos(start.x + 40, start.y + 30);
  INPUT press{};
  press.type = INPUT_MOUSE;
  press.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  ASSERT_EQ(::SendInput(1, &press, sizeof press), 1u);
  pump_messages();
  ASSERT_TRUE(ops_->start_dragging());
  // The move loop runs inside the posted message's dispatch: the pointer is moved and the
  // button let go from another thread while this one dispatches it.
  std::thread pointer([start] {
    std::this_thread::sleep_for(150ms);
    for (int step = 1; step <= 5; ++step) {
      INPUT move{};
      move.type = INPUT_MOUSE;
      move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;
      const int x = start.x + 40 - 30 * step;
      const int y = start.y + 30 - 20 * step;
      move.mi.dx = static_cast<LONG>(x * 65535 / (::GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1));
      move.mi.dy = static_cast<LONG>(y * 65535 / (::GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1));
      ::SendInput(1, &move, sizeof move);
      std::this_thread::sleep_for(40ms);
    }
    INPUT release{};
    release.type = INPUT_MOUSE;
    release.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ::SendInput(1, &release, sizeof release);
  });
  const bool moved = pump_until(
      [&] {
        const PhysicalPosition now = origin(window_);
        return std::abs(now.x - (start.x - 150)) <= 2 && std::abs(now.y - (start.y - 100)) <= 2;
      },
      3s);
  pointer.join();
  pump_messages();
  EXPECT_TRUE(moved) << origin(window_).x << "," << origin(window_).y << " from " << start.x << ","
                     << start.y;
}

TEST_F(Win32WindowTest, DestroyedWindowAnswersAnError) {
  ::DestroyWindow(window_);
  window_ = nullptr;
  EXPECT_EQ(ops_->inner_size().error().message, "window is not available");
  EXPECT_EQ(ops_->set_decorations(true).error().message, "window is not available");
  EXPECT_EQ(ops_->center().error().message, "window is not available");
  EXPECT_FALSE(ops_->is_visible().value_or(true));
  WipeState state;
  EXPECT_EQ(set_wipe_mode(*ops_, state, true).error().message, "window is not available");
}

// ---------------------------------------------------------------------------------------------
// Scale factors, in window_modes_peer.exe started on a Wine virtual desktop of the display size
// asked for (HKCU\Software\Wine\Explorer\Desktops names its size) and with the DPI asked for
// (LogPixels, which Wine reads when a process starts). On Windows these would need real
// displays of that size and scale.

class RegistryValue {
 public:
  // Sets `name` under HKCU\`key`, restoring (or removing) what was there on destruction.
  RegistryValue(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size)
      : name_(name) {
    HKEY raw = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw,
                          nullptr) != ERROR_SUCCESS) {
      ADD_FAILURE() << "cannot open HKCU\\" << std::filesystem::path(key).string();
      return;
    }
    key_.reset(raw);
    DWORD old_size = sizeof old_;
    had_ = ::RegQueryValueExW(raw, name, nullptr, &old_type_, old_, &old_size) == ERROR_SUCCESS;
    old_size_ = old_size;
    ::RegSetValueExW(raw, name, 0, type, static_cast<const BYTE*>(data), size);
  }
  ~RegistryValue() {
    if (!key_) return;
    if (had_) {
      ::RegSetValueExW(key_.get(), name_.c_str(), 0, old_type_, old_, old_size_);
    } else {
      ::RegDeleteValueW(key_.get(), name_.c_str());
    }
  }
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;

 private:
  unique_hkey key_;
  std::wstring name_;
  bool had_ = false;
  DWORD old_type_ = 0;
  BYTE old_[256] = {};
  DWORD old_size_ = 0;
};

struct PeerRun {
  DWORD exit_code = 99;
  std::string output;
  // The numbers of each output line, by the line's first word.
  std::map<std::string, std::vector<double>> lines;
};

// Runs window_modes_peer.exe on a virtual desktop of `width` x `height` at `dpi`.
PeerRun run_peer_on_desktop(int width, int height, DWORD dpi) {
  const std::wstring desktop = L"selka-" + std::to_wstring(width) + L"x" + std::to_wstring(height) +
                               L"-" + std::to_wstring(dpi);
  const std::wstring size = std::to_wstring(width) + L"x" + std::to_wstring(height);
  RegistryValue desktop_size(L"Software\\Wine\\Explorer\\Desktops", desktop.c_str(), REG_SZ,
                             size.c_str(), static_cast<DWORD>((size.size() + 1) * sizeof(wchar_t)));
  RegistryValue log_pixels(L"Control Panel\\Desktop", L"LogPixels", REG_DWORD, &dpi, sizeof dpi);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ::CreatePipe(&read_end, &write_end, &inherit, 0);
  const unique_handle reader(read_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const auto started = selka::testing::win32::start_beside(L"window_modes_peer.exe",
                                                           ::GetStdHandle(STD_INPUT_HANDLE),
                                                           write_end, write_end, desktop.c_str());
  ::CloseHandle(write_end);
  PeerRun run;
  if (started.process == nullptr) {
    ADD_FAILURE() << last_error("CreateProcessW").message;
    return run;
  }
  const unique_handle child(started.process);
  char buffer[512];
  DWORD read = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    run.output.append(buffer, read);
  }
  ::WaitForSingleObject(child.get(), 20000);
  ::GetExitCodeProcess(child.get(), &run.exit_code);
  // Wine keeps one list of displays for the whole session, and the virtual desktop has just
  // replaced it with its own; resetting the display settings has Wine read the real ones again.
  ::ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, 0, nullptr);
  std::istringstream in(run.output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    std::vector<double> values;
    for (double v = 0; words >> v;) values.push_back(v);
    run.lines[key] = values;
  }
  return run;
}

struct ScaleCase {
  int width, height;
  DWORD dpi;
  double scale;
  PhysicalPosition compact_spot;
  PhysicalSize compact_size;
};

TEST(WipeModeAtScale, CompactWindowLandsOnTheSpotOfItsDisplaysScale) {
  const ScaleCase cases[] = {
      // The two worked examples: 1920 x 1080 at 1, 2880 x 1620 at 1.5.
      {1920, 1080, 96, 1.0, {1576, 720}, {320, 264}},
      {2880, 1620, 144, 1.5, {2364, 1080}, {480, 396}},
      // A custom scale: at 110 DPI 344 x s = 394.17 and 360 x s = 412.5, truncated to 394 and
      // 412 (rounding would give 413).
      {1920, 1080, 110, 110 / 96.0, {1526, 668}, {367, 303}},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                 std::to_string(c.dpi) + " DPI");
    PeerRun run = run_peer_on_desktop(c.width, c.height, c.dpi);
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.exit_code, 0u);
    auto& out = run.lines;
    ASSERT_EQ(out["display"].size(), 5u);
    EXPECT_EQ(out["display"][2], c.width);
    EXPECT_EQ(out["display"][3], c.height);
    EXPECT_DOUBLE_EQ(out["display"][4], c.scale);
    ASSERT_EQ(out["wipe"].size(), 5u);
    EXPECT_EQ(out["wipe"][0], c.compact_spot.x);
    EXPECT_EQ(out["wipe"][1], c.compact_spot.y);
    EXPECT_EQ(out["wipe"][2], c.compact_size.width);
    EXPECT_EQ(out["wipe"][3], c.compact_size.height);
    EXPECT_EQ(out["wipe"][4], std::lround(c.scale));
    // Leaving with nothing saved: 960 x 600 logical, centred on the display.
    ASSERT_EQ(out["normal"].size(), 8u);
    EXPECT_EQ(out["normal"][2], std::round(960 * c.scale));
    EXPECT_EQ(out["normal"][3], std::round(600 * c.scale));
    const double frame_w = out["normal"][6] - out["normal"][4];
    const double frame_h = out["normal"][7] - out["normal"][5];
    EXPECT_EQ(out["normal"][0], std::floor((c.width - frame_w) / 2));
    EXPECT_EQ(out["normal"][1], std::floor((c.height - frame_h) / 2));
    // The minimum of 640 x 480 logical at the display's scale.
    ASSERT_EQ(out["minimum"].size(), 2u);
    EXPECT_EQ(out["minimum"][0], std::round(640 * c.scale));
    EXPECT_EQ(out["minimum"][1], std::round(480 * c.scale));
  }
}

}  // namespace
}  // namespace selka::platform::windows
