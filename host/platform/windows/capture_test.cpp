// The Win32 capture component and the capture routine on real windows under Wine (run by
// scripts/test-tier.sh windows). The windows to be chosen belong to a second process,
// capture_peer.exe, since a capture never chooses the calling process's own windows; this test's
// own windows play the companion's.
//
// Wine implements none of the desktop window manager's attributes: DWMWA_CLOAKED and
// DWMWA_EXTENDED_FRAME_BOUNDS answer E_NOTIMPL there, so these tests see the documented
// fallbacks (not cloaked; the window rectangle as the frame). The cloaked case is covered by the
// exclusion table below.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "capture/excluded_apps.hpp"
#include "platform/windows/capture.hpp"
#include "platform/windows/win32.hpp"
#include "platform/windows/window_ops.hpp"
#include "testing/capture_support.hpp"
#include "testing/win32_windows.hpp"

namespace selka::platform::windows {
namespace {

using namespace std::chrono_literals;
using capture::testing::DecodedImage;
using selka::testing::win32::pump_messages;
using selka::testing::win32::pump_until;
using selka::testing::win32::register_solid_class;
using selka::testing::win32::set_colour;

class DpiAwareness : public ::testing::Environment {
 public:
  void SetUp() override { enable_per_monitor_dpi_awareness(); }
};
[[maybe_unused]] ::testing::Environment* const kDpiAwareness =
    ::testing::AddGlobalTestEnvironment(new DpiAwareness);

struct Rgb {
  int r = 0, g = 0, b = 0;
};

bool close_to(const std::uint8_t* pixel, Rgb c, int tolerance = 12) {
  return std::abs(pixel[0] - c.r) <= tolerance && std::abs(pixel[1] - c.g) <= tolerance &&
         std::abs(pixel[2] - c.b) <= tolerance;
}

std::string hex(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

std::string handle_text(HWND window) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
  return text;
}

// capture_peer.exe, built beside this test, driven through its standard input and output.
class Peer {
 public:
  Peer() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    HANDLE to_child = nullptr;
    HANDLE from_child = nullptr;
    if (!::CreatePipe(&child_in, &to_child, &inherit, 0) ||
        !::CreatePipe(&from_child, &child_out, &inherit, 0)) {
      return;
    }
    to_child_.reset(to_child);
    from_child_.reset(from_child);
    ::SetHandleInformation(to_child, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(from_child, HANDLE_FLAG_INHERIT, 0);
    const auto started = selka::testing::win32::start_beside(
        L"capture_peer.exe", child_in, child_out, ::GetStdHandle(STD_ERROR_HANDLE));
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
    process_.reset(started.process);
    pid_ = started.pid;
  }

  ~Peer() {
    to_child_.reset();  // The end of its input ends it.
    if (process_) ::WaitForSingleObject(process_.get(), 5000);
  }

  bool running() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }

  std::string send(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    if (!::WriteFile(to_child_.get(), text.data(), static_cast<DWORD>(text.size()), &written,
                     nullptr)) {
      return "error: the peer is gone";
    }
    std::string answer;
    char c = 0;
    DWORD read = 0;
    while (::ReadFile(from_child_.get(), &c, 1, &read, nullptr) && read == 1 && c != '\n') {
      answer += c;
    }
    return answer;
  }

  // A window of the peer's; 0 when it could not be made.
  HWND window(int x, int y, int width, int height, Rgb colour, const std::string& kind = "popup",
              const std::string& title = "peer window") {
    const std::string answer =
        send("window " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) +
             " " + std::to_string(height) + " " + hex(colour) + " " + kind + " " + title);
    if (answer.rfind("ok ", 0) != 0) {
      ADD_FAILURE() << "the peer could not make a window: " << answer;
      return nullptr;
    }
    return reinterpret_cast<HWND>(
        static_cast<std::uintptr_t>(std::strtoull(answer.c_str() + 3, nullptr, 16)));
  }

  void minimize(HWND window) { send("minimize " + handle_text(window)); }
  void close(HWND window) { send("close " + handle_text(window)); }

 private:
  unique_handle to_child_;
  unique_handle from_child_;
  unique_handle process_;
  DWORD pid_ = 0;
};

constexpr Rgb kOwnColour{250, 120, 20};

class Win32Capture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new Peer();
    register_solid_class(L"SelkaCaptureTestOwn");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(peer_->running()) << "capture_peer.exe did not start";
    component_ = make_win32_capture_component();
  }

  void TearDown() override {
    peer_->send("close-all");
    for (HWND w : own_) ::DestroyWindow(w);
    pump_messages();
  }

  // A window of this process, like the companion's, on top of all others.
  HWND own_window(int x, int y, int width, int height) {
    HWND w = ::CreateWindowExW(WS_EX_TOPMOST, L"SelkaCaptureTestOwn", L"Selka Rezi",
                               WS_POPUP | WS_VISIBLE, x, y, width, height, nullptr, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    set_colour(w, RGB(kOwnColour.r, kOwnColour.g, kOwnColour.b));
    ::UpdateWindow(w);
    own_.push_back(w);
    pump_messages();
    return w;
  }

  // Waits until the screen shows `colour` at (x, y), which tells that a window has been drawn.
  bool screen_shows(int x, int y, Rgb colour) {
    return pump_until([&] {
      HDC screen = ::GetDC(nullptr);
      const COLORREF pixel = ::GetPixel(screen, x, y);
      ::ReleaseDC(nullptr, screen);
      return std::abs(GetRValue(pixel) - colour.r) <= 2 &&
             std::abs(GetGValue(pixel) - colour.g) <= 2 &&
             std::abs(GetBValue(pixel) - colour.b) <= 2;
    });
  }

  std::vector<WindowHandle> listed() {
    auto windows = component_->list_windows();
    EXPECT_TRUE(windows) << windows.error().message;
    return windows.value_or(std::vector<WindowHandle>{});
  }

  static bool contains(const std::vector<WindowHandle>& list, HWND window) {
    return std::ranges::find(list, reinterpret_cast<std::uintptr_t>(window)) != list.end();
  }

  // The routine's answer, decoded, with its JPEG bytes.
  struct Frame {
    DecodedImage image;
    std::vector<std::uint8_t> jpeg;
  };
  std::optional<Frame> capture() {
    auto frame = capture::capture_frames_blocking(*component_, ::GetCurrentProcessId());
    EXPECT_TRUE(frame) << frame.error().message;
    if (!frame) return std::nullopt;
    EXPECT_EQ(frame->mime_type, "image/jpeg");
    auto bytes = capture::testing::base64_decode(frame->image_base64);
    if (!bytes) return std::nullopt;
    auto image = capture::testing::decode_jpeg(*bytes);
    if (!image) return std::nullopt;
    return Frame{std::move(*image), std::move(*bytes)};
  }

  static RECT monitor_of_primary() {
    POINT origin{0, 0};
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ::GetMonitorInfoW(::MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.rcMonitor;
  }

  static Peer* peer_;
  std::unique_ptr<CaptureComponent> component_;
  std::vector<HWND> own_;
};

Peer* Win32Capture::peer_ = nullptr;

constexpr Rgb kGreen{30, 200, 60};
constexpr Rgb kBlue{40, 60, 220};
constexpr Rgb kRed{220, 30, 30};
constexpr Rgb kYellow{230, 220, 40};
constexpr Rgb kCyan{40, 210, 220};

TEST_F(Win32Capture, FrontmostWindowOfAnotherProgramIsChosenAndOwnWindowsAreSkipped) {
  peer_->window(200, 150, 700, 500, kBlue);
  HWND front = peer_->window(300, 200, 600, 400, kGreen);
  // The companion's window lies on top and covers part of the chosen window.
  HWND own = own_window(250, 250, 300, 200);
  ASSERT_TRUE(screen_shows(700, 500, kGreen));
  ASSERT_TRUE(screen_shows(400, 300, kOwnColour));

  const auto list = listed();
  EXPECT_FALSE(contains(list, own));
  ASSERT_TRUE(contains(list, front));
  auto front_at = std::ranges::find(list, reinterpret_cast<std::uintptr_t>(front));
  EXPECT_EQ(component_->window_pid(*front_at).value_or(0), peer_->pid());

  auto frame = capture();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->image.width, 600u);
  EXPECT_EQ(frame->image.height, 400u);
  EXPECT_TRUE(close_to(frame->image.at(500, 300), kGreen));
  // Where the companion's window covers it, Windows' PrintWindow gives the window's own pixels.
  // Wine's draws nothing for another process's window, and the screen's pixels, the companion's,
  // stand in (the in-process case below shows PrintWindow's own path).
  EXPECT_TRUE(close_to(frame->image.at(100, 100), kGreen) ||
              close_to(frame->image.at(100, 100), kOwnColour));

  // The file: SOI, then JFIF 1.2 with no density unit, density 1 x 1 and no thumbnail.
  const std::vector<std::uint8_t> header = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J',
                                            'F',  'I',  'F',  0x00, 0x01, 0x02, 0x00,
                                            0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  ASSERT_GE(frame->jpeg.size(), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), frame->jpeg.begin()));
  // The baseline frame: 8 bits, 400 x 600, three components each sampled 1 x 1.
  const std::vector<std::uint8_t> sof = {0xff, 0xc0, 0x00, 0x11, 8,    0x01, 0x90, 0x02, 0x58, 3,
                                         1,    0x11, 0,    2,    0x11, 1,    3,    0x11, 1};
  EXPECT_NE(std::search(frame->jpeg.begin(), frame->jpeg.end(), sof.begin(), sof.end()),
            frame->jpeg.end());
}

TEST_F(Win32Capture, CoveredWindowIsCapturedWithItsOwnPixels) {
  // Both windows are this process's, where Wine's PrintWindow draws as Windows' does.
  HWND below = own_window(200, 200, 500, 300);
  ::SetWindowLongPtrW(below, GWL_EXSTYLE, 0);
  ::SetWindowPos(below, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  HWND cover = peer_->window(300, 250, 200, 100, kBlue);
  ASSERT_TRUE(screen_shows(400, 300, kBlue));
  auto image = component_->capture_window(reinterpret_cast<std::uintptr_t>(below));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 500u);
  EXPECT_EQ(image->height, 300u);
  const std::uint8_t* covered_pixel = image->rgba.data() + (100 * 500 + 200) * 4;
  EXPECT_TRUE(close_to(covered_pixel, kOwnColour))
      << int{covered_pixel[0]} << "," << int{covered_pixel[1]} << "," << int{covered_pixel[2]};
  // Uncovered, the same window comes from the screen.
  peer_->close(cover);
  ASSERT_TRUE(screen_shows(400, 300, kOwnColour));
  auto uncovered = component_->capture_window(reinterpret_cast<std::uintptr_t>(below));
  ASSERT_TRUE(uncovered) << uncovered.error().message;
  EXPECT_EQ(uncovered->rgba, image->rgba);
}

TEST_F(Win32Capture, ExcludedWindowsAreNotListed) {
  HWND normal = peer_->window(60, 60, 300, 200, kGreen, "framed", "a document");
  HWND titled_tool = peer_->window(80, 80, 300, 200, kBlue, "tool", "a palette");
  HWND untitled_tool = peer_->window(100, 100, 300, 200, kRed, "tool", "");
  HWND button = peer_->window(120, 120, 300, 200, kYellow, "button", "Start");
  HWND progman = peer_->window(0, 0, 400, 300, kCyan, "progman", "Program Manager");
  HWND hidden = peer_->window(140, 140, 300, 200, kRed, "hidden", "hidden");
  HWND empty = peer_->window(160, 160, 0, 0, kRed, "popup", "empty");
  pump_messages();

  const auto list = listed();
  EXPECT_TRUE(contains(list, normal));
  EXPECT_TRUE(contains(list, titled_tool)) << "a tool window with a title stays";
  EXPECT_FALSE(contains(list, untitled_tool));
  EXPECT_FALSE(contains(list, button));
  EXPECT_FALSE(contains(list, progman));
  EXPECT_FALSE(contains(list, hidden));
  EXPECT_FALSE(contains(list, empty));
  // Topmost first: the tool window was made after the document and lies above it.
  EXPECT_LT(std::ranges::find(list, reinterpret_cast<std::uintptr_t>(titled_tool)),
            std::ranges::find(list, reinterpret_cast<std::uintptr_t>(normal)));
}

TEST(WindowExclusion, AppliesTheRulesInOrder) {
  constexpr DWORD kOwn = 100;
  const WindowFacts base{true, false, 200, L"Chrome_WidgetWin_1", false, true, 800, 600};
  struct Case {
    const char* name;
    std::function<void(WindowFacts&)> change;
    WindowExclusion expected;
  };
  const std::vector<Case> cases = {
      {"an ordinary window", [](WindowFacts&) {}, WindowExclusion::none},
      {"hidden", [](WindowFacts& f) { f.visible = false; }, WindowExclusion::hidden},
      {"cloaked", [](WindowFacts& f) { f.cloaked = true; }, WindowExclusion::cloaked},
      {"cloaking unknown (Wine, before Windows 8) counts as not cloaked",
       [](WindowFacts& f) { f.cloaked = std::nullopt; }, WindowExclusion::none},
      {"own process", [](WindowFacts& f) { f.pid = kOwn; }, WindowExclusion::own_process},
      {"cloaked and own: hidden from view comes first",
       [](WindowFacts& f) {
         f.pid = kOwn;
         f.cloaked = true;
       },
       WindowExclusion::cloaked},
      {"program manager", [](WindowFacts& f) { f.class_name = L"Progman"; },
       WindowExclusion::program_manager},
      {"class names ignore case", [](WindowFacts& f) { f.class_name = L"PROGMAN"; },
       WindowExclusion::program_manager},
      {"plain button", [](WindowFacts& f) { f.class_name = L"button"; }, WindowExclusion::button},
      {"a class that only starts like one", [](WindowFacts& f) { f.class_name = L"ButtonBar"; },
       WindowExclusion::none},
      {"tool window without a title",
       [](WindowFacts& f) {
         f.tool_window = true;
         f.has_title = false;
       },
       WindowExclusion::untitled_tool},
      {"tool window with a title (the taskbar)", [](WindowFacts& f) { f.tool_window = true; },
       WindowExclusion::none},
      {"untitled ordinary window", [](WindowFacts& f) { f.has_title = false; },
       WindowExclusion::none},
      {"no width", [](WindowFacts& f) { f.frame_width = 0; }, WindowExclusion::empty_frame},
      {"negative height", [](WindowFacts& f) { f.frame_height = -3; },
       WindowExclusion::empty_frame},
  };
  for (const auto& c : cases) {
    WindowFacts facts = base;
    c.change(facts);
    EXPECT_EQ(window_exclusion(facts, kOwn), c.expected) << c.name;
  }
}

TEST_F(Win32Capture, WindowsBelowTheMinimumSizeOrMinimisedAreSkipped) {
  peer_->window(100, 100, 400, 300, kCyan);
  HWND minimised = peer_->window(120, 120, 500, 400, kBlue);
  peer_->minimize(minimised);
  peer_->window(150, 150, 300, 99, kYellow);
  peer_->window(200, 200, 199, 300, kRed);
  ASSERT_TRUE(screen_shows(250, 450, kRed));
  ASSERT_TRUE(screen_shows(420, 200, kYellow));

  auto frame = capture();
  ASSERT_TRUE(frame);
  // The frame sizes are the window rectangles under Wine (no extended frame bounds there).
  EXPECT_EQ(frame->image.width, 400u);
  EXPECT_EQ(frame->image.height, 300u);
  EXPECT_TRUE(close_to(frame->image.at(20, 20), kCyan));

  // The minimised window is listed, but it is no candidate and has no picture.
  const auto list = listed();
  ASSERT_TRUE(contains(list, minimised));
  const auto handle = reinterpret_cast<std::uintptr_t>(minimised);
  EXPECT_TRUE(component_->window_is_minimized(handle).value_or(false));
  EXPECT_FALSE(component_->capture_window(handle));
}

TEST_F(Win32Capture, WithoutAQualifyingPictureThePrimaryDisplayIsCapturedWithTheCompanion) {
  const RECT primary = monitor_of_primary();
  for (const bool minimised : {false, true}) {
    SCOPED_TRACE(minimised ? "only a minimised window of another program"
                           : "a blank window of another program in front");
    // Black, as protected video comes back.
    HWND other = peer_->window(100, 100, 800, 600, Rgb{0, 0, 0});
    if (minimised) peer_->minimize(other);
    own_window(1000, 100, 200, 150);
    ASSERT_TRUE(screen_shows(1100, 175, kOwnColour));

    auto frame = capture();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image.width, static_cast<std::uint32_t>(primary.right - primary.left));
    EXPECT_EQ(frame->image.height, static_cast<std::uint32_t>(primary.bottom - primary.top));
    EXPECT_TRUE(close_to(frame->image.at(1100, 175), kOwnColour));
    peer_->send("close-all");
  }
}

TEST_F(Win32Capture, DisplaysListOnePrimaryCapturedAtItsResolution) {
  auto displays = component_->list_displays();
  ASSERT_TRUE(displays) << displays.error().message;
  ASSERT_FALSE(displays->empty());
  int primaries = 0;
  for (const MonitorHandle display : *displays) {
    auto primary = component_->display_is_primary(display);
    ASSERT_TRUE(primary) << primary.error().message;
    if (!*primary) continue;
    ++primaries;
    auto image = component_->capture_display(display);
    ASSERT_TRUE(image) << image.error().message;
    const RECT r = monitor_of_primary();
    EXPECT_EQ(image->width, static_cast<std::uint32_t>(r.right - r.left));
    EXPECT_EQ(image->height, static_cast<std::uint32_t>(r.bottom - r.top));
    EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4);
    EXPECT_EQ(image->rgba[3], 255) << "alpha is opaque";
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_FALSE(component_->display_is_primary(0x7fff1234));
}

TEST_F(Win32Capture, WindowHalfOffScreenIsCapturedWhereItShows) {
  HWND window = peer_->window(-100, 50, 400, 300, kGreen);
  ASSERT_TRUE(screen_shows(150, 200, kGreen));
  auto image = component_->capture_window(reinterpret_cast<std::uintptr_t>(window));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->width, 300u);
  EXPECT_EQ(image->height, 300u);
  EXPECT_EQ(image->x, 0);
  EXPECT_EQ(image->y, 50);

  HWND away = peer_->window(-5000, -5000, 400, 300, kGreen);
  auto none = component_->capture_window(reinterpret_cast<std::uintptr_t>(away));
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("off screen"), std::string::npos) << none.error().message;
}

TEST_F(Win32Capture, QueriesOnAWindowThatIsGoneFail) {
  HWND window = peer_->window(100, 100, 300, 200, kGreen);
  peer_->close(window);
  const auto handle = reinterpret_cast<std::uintptr_t>(window);
  EXPECT_FALSE(component_->window_pid(handle));
  EXPECT_FALSE(component_->window_is_minimized(handle));
  EXPECT_FALSE(component_->window_frame_width(handle));
  EXPECT_FALSE(component_->capture_window(handle));
}

TEST_F(Win32Capture, WindowAreasNameTheProgramAndLeaveOutOwnAndMinimisedWindows) {
  HWND shown = peer_->window(100, 120, 500, 300, kGreen, "framed", "a document");
  HWND minimised = peer_->window(200, 220, 500, 300, kBlue, "framed", "minimised");
  peer_->minimize(minimised);
  HWND own = own_window(700, 100, 300, 200);
  pump_messages();

  auto areas = component_->window_areas();
  ASSERT_TRUE(areas) << areas.error().message;
  auto find = [&](HWND w) {
    return std::ranges::find_if(*areas, [&](const WindowArea& a) {
      return a.handle == reinterpret_cast<std::uintptr_t>(w);
    });
  };
  EXPECT_EQ(find(own), areas->end());
  EXPECT_EQ(find(minimised), areas->end());
  auto area = find(shown);
  ASSERT_NE(area, areas->end());
  EXPECT_EQ(area->pid, peer_->pid());
  RECT outer{};
  ::GetWindowRect(shown, &outer);
  EXPECT_EQ(area->frame.x, outer.left);
  EXPECT_EQ(area->frame.y, outer.top);
  EXPECT_EQ(area->frame.width, outer.right - outer.left);
  EXPECT_EQ(area->frame.height, outer.bottom - outer.top);
  // The class name stands where WM_CLASS does on X11, then the executable's names.
  EXPECT_EQ(area->program_names,
            (std::vector<std::string>{"SelkaCapturePeer", "capture_peer.exe", "capture_peer"}));
  EXPECT_TRUE(component_->distinguishes_windows());
}

TEST_F(Win32Capture, ExcludedProgramInFrontIsBlackedOutOfTheDisplay) {
  peer_->window(100, 100, 600, 400, kGreen);
  own_window(1000, 100, 200, 150);
  ASSERT_TRUE(screen_shows(400, 300, kGreen));

  capture::PrivacyRules rules;
  rules.excluded = {"CAPTURE_PEER"};
  auto result = capture::capture_frames_private(*component_, ::GetCurrentProcessId(), rules);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(std::holds_alternative<capture::CapturedFrame>(*result));
  auto image =
      capture::testing::decode_frame_base64(std::get<capture::CapturedFrame>(*result).image_base64);
  ASSERT_TRUE(image);
  // The display, with the excluded window black and the rest as it is.
  const RECT primary = monitor_of_primary();
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(primary.right - primary.left));
  EXPECT_TRUE(close_to(image->at(400, 300), Rgb{0, 0, 0}));
  EXPECT_TRUE(close_to(image->at(1100, 175), kOwnColour));

  rules.skip_when_excluded_in_front = true;
  auto skipped = capture::capture_frames_private(*component_, ::GetCurrentProcessId(), rules);
  ASSERT_TRUE(skipped) << skipped.error().message;
  ASSERT_TRUE(std::holds_alternative<capture::SkippedForPrivacy>(*skipped));
  EXPECT_EQ(std::get<capture::SkippedForPrivacy>(*skipped).app, "CAPTURE_PEER");
}

TEST(ExcludedAppsFile, IsWrittenAndReadBackOnWindows) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  const auto dir = std::filesystem::path(temp) /
                   (L"selka-excluded-" + std::to_wstring(::GetCurrentProcessId())) / L"nested";
  const auto file = dir / L"excluded-apps.json";
  {
    capture::ExcludedApps apps(file);
    EXPECT_FALSE(apps.load_error());
    auto saved = apps.replace({" notepad ", "KeePassXC.exe", "NOTEPAD"});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, (std::vector<std::string>{"notepad", "KeePassXC.exe"}));
  }
  capture::ExcludedApps reloaded(file);
  EXPECT_FALSE(reloaded.load_error());
  EXPECT_EQ(reloaded.list(), (std::vector<std::string>{"notepad", "KeePassXC.exe"}));
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, capture::serialize_excluded_apps({"notepad", "KeePassXC.exe"}));
  in.close();
  std::error_code ec;
  std::filesystem::remove_all(dir.parent_path(), ec);
}

}  // namespace
}  // namespace selka::platform::windows
