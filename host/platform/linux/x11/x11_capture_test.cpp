// The X11 capture component against a real X server with a real window manager: run under
// scripts/test-session.sh (Xvfb + openbox). The test creates plain X windows with known colours,
// labels them with a process id, and checks what the capture routine picks and what it grabs.

#include "platform/linux/x11/x11_capture.hpp"

// GoogleTest first: Xlib defines macros such as None and Bool that clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "platform/linux/x11/connection.hpp"
#include "platform/linux/x11/grab.hpp"
#include "testing/capture_support.hpp"
#include "testing/x11_windows.hpp"

namespace selka::platform {
namespace {

using namespace std::chrono_literals;
using capture::testing::DecodedImage;

// Stands in for a toolkit's X error handler (GDK installs one before any capture happens).
int g_toolkit_errors = 0;
int toolkit_error_handler(Display*, XErrorEvent*) {
  ++g_toolkit_errors;
  return 0;
}
class ToolkitErrorHandler : public ::testing::Environment {
 public:
  void SetUp() override { XSetErrorHandler(toolkit_error_handler); }
};
[[maybe_unused]] ::testing::Environment* const kToolkitErrorHandler =
    ::testing::AddGlobalTestEnvironment(new ToolkitErrorHandler);

struct Extents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

struct WindowSpec {
  int x = 100;
  int y = 100;
  int width = 400;
  int height = 300;
  std::uint32_t rgb = 0x808080;
  ProcessId pid = 0;
  std::string title = "test window";
  const char* type = nullptr;  // _NET_WM_WINDOW_TYPE_..., or none
  bool undecorated = false;
  // A 32-bit window with an alpha channel, as a toolkit makes for a transparent window.
  bool argb = false;
  // WM_CLASS instance and class, or none.
  const char* instance = nullptr;
  const char* klass = nullptr;
};

class X11Capture : public ::testing::Test {
 protected:
  // One connection for the whole suite: a new connection may be handed the resource ids of a
  // closed one, and a window id reused while openbox still lists the old window confuses both.
  static void SetUpTestSuite() { shared_display_ = XOpenDisplay(nullptr); }
  static void TearDownTestSuite() {
    if (shared_display_ != nullptr) XCloseDisplay(shared_display_);
    shared_display_ = nullptr;
  }

  void SetUp() override {
    display_ = shared_display_;
    ASSERT_NE(display_, nullptr) << "needs an X display: run under scripts/test-session.sh";
    root_ = DefaultRootWindow(display_);
    screen_width_ = DisplayWidth(display_, DefaultScreen(display_));
    screen_height_ = DisplayHeight(display_, DefaultScreen(display_));
    // Any process but this one: the X server takes _NET_WM_PID on trust.
    other_pid_ = static_cast<ProcessId>(getppid());
  }

  void TearDown() override {
    if (display_ == nullptr) return;
    for (Window w : windows_) XDestroyWindow(display_, w);
    XSync(display_, False);
    wait_until_unmanaged(windows_);
  }

  void wait_until_unmanaged(const std::vector<Window>& windows) {
    wait_for([&] {
      auto list = stacking();
      return std::ranges::none_of(
          windows, [&](Window w) { return std::ranges::find(list, w) != list.end(); });
    });
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  static void wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }

  std::vector<unsigned long> longs(Window w, const char* property, Atom type) {
    auto value = x11::read_property(display_, w, atom(property), type, 4096);
    if (!value || value->format != 32) return {};
    return {value->items.begin(), value->items.end()};
  }

  std::vector<unsigned long> stacking() {
    return longs(root_, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  }

  Extents extents(Window w) {
    auto v = longs(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
    if (v.size() != 4) return {};
    return Extents{static_cast<long>(v[0]), static_cast<long>(v[1]), static_cast<long>(v[2]),
                   static_cast<long>(v[3])};
  }

  bool hidden(Window w) {
    auto state = longs(w, "_NET_WM_STATE", XA_ATOM);
    return std::ranges::find(state, atom("_NET_WM_STATE_HIDDEN")) != state.end();
  }

  // Creates, maps and waits until openbox manages the window (it is in the stacking list, has its
  // frame extents, and is viewable).
  Window create(const WindowSpec& spec) {
    const Window w = selka::testing::x11::create_plain_window(
        display_, {spec.x, spec.y, spec.width, spec.height, spec.rgb, spec.argb});
    const unsigned long pid = spec.pid;
    XChangeProperty(display_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (!spec.title.empty()) {
      XStoreName(display_, w, spec.title.c_str());
      XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(spec.title.data()),
                      static_cast<int>(spec.title.size()));
    }
    if (spec.instance != nullptr) {
      XClassHint hint{const_cast<char*>(spec.instance), const_cast<char*>(spec.klass)};
      XSetClassHint(display_, w, &hint);
    }
    if (spec.type != nullptr) {
      const unsigned long type = atom(spec.type);
      XChangeProperty(display_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
    }
    if (spec.undecorated) {
      // Motif hints: flags = decorations, decorations = none.
      const unsigned long motif[5] = {2, 0, 0, 0, 0};
      XChangeProperty(display_, w, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
    }
    XMapWindow(display_, w);
    XSync(display_, False);
    windows_.push_back(w);
    wait_for([&] {
      XWindowAttributes a;
      auto list = stacking();
      return std::ranges::find(list, w) != list.end() &&
             !longs(w, "_NET_FRAME_EXTENTS", XA_CARDINAL).empty() &&
             XGetWindowAttributes(display_, w, &a) != 0 && a.map_state == IsViewable;
    });
    // Let openbox finish drawing the decorations.
    std::this_thread::sleep_for(100ms);
    return w;
  }

  void iconify(Window w) {
    XIconifyWindow(display_, w, DefaultScreen(display_));
    XSync(display_, False);
    wait_for([&] { return hidden(w); });
    ASSERT_TRUE(hidden(w));
  }

  // Where the window manager put the client area, in root coordinates.
  std::pair<long, long> client_origin(Window w) {
    int x = 0;
    int y = 0;
    Window child = None;
    XTranslateCoordinates(display_, w, root_, 0, 0, &x, &y, &child);
    return {x, y};
  }

  std::pair<long, long> frame_size(Window w, const WindowSpec& spec) {
    const Extents e = extents(w);
    return {spec.width + e.left + e.right, spec.height + e.top + e.bottom};
  }

  // Runs the capture routine as the command does and decodes the answer.
  DecodedImage capture_now() {
    auto component = make_x11_capture_component();
    auto frame = capture::capture_frames_blocking(*component, static_cast<ProcessId>(getpid()));
    EXPECT_TRUE(frame) << frame.error().message;
    if (!frame) return {};
    EXPECT_EQ(frame->mime_type, "image/jpeg");
    auto decoded = capture::testing::decode_frame_base64(frame->image_base64);
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : DecodedImage{};
  }

  static void expect_colour(const DecodedImage& image, long x, long y, std::uint32_t rgb) {
    ASSERT_LT(x, static_cast<long>(image.width));
    ASSERT_LT(y, static_cast<long>(image.height));
    const std::uint8_t* p = image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    EXPECT_NEAR(p[0], (rgb >> 16) & 0xff, 10) << "red at " << x << "," << y;
    EXPECT_NEAR(p[1], (rgb >> 8) & 0xff, 10) << "green at " << x << "," << y;
    EXPECT_NEAR(p[2], rgb & 0xff, 10) << "blue at " << x << "," << y;
  }

  void expect_subject_whole_under_compact_window(bool argb);

  static std::pair<long, long> size_of(const DecodedImage& image) {
    return {image.width, image.height};
  }

  static inline Display* shared_display_ = nullptr;
  Display* display_ = nullptr;
  Window root_ = None;
  int screen_width_ = 0;
  int screen_height_ = 0;
  ProcessId other_pid_ = 0;
  std::vector<Window> windows_;
};

constexpr std::uint32_t kRed = 0xd02020;
constexpr std::uint32_t kGreen = 0x20c040;
constexpr std::uint32_t kBlue = 0x2040d0;

TEST_F(X11Capture, ListsCandidateWindowsTopmostFirstWithTheirFacts) {
  const WindowSpec a_spec{
      .x = 60, .y = 60, .width = 400, .height = 300, .rgb = kRed, .pid = other_pid_};
  const WindowSpec b_spec{
      .x = 600, .y = 80, .width = 300, .height = 200, .rgb = kGreen, .pid = other_pid_ + 1};
  const Window a = create(a_spec);
  const Window b = create(b_spec);
  const Window own = create({.x = 1000,
                             .y = 80,
                             .width = 300,
                             .height = 200,
                             .rgb = kBlue,
                             .pid = static_cast<ProcessId>(getpid())});
  const Window desktop = create({.x = 0,
                                 .y = 500,
                                 .width = 300,
                                 .height = 200,
                                 .pid = other_pid_,
                                 .type = "_NET_WM_WINDOW_TYPE_DESKTOP"});
  const Window untitled_tool = create({.x = 400,
                                       .y = 500,
                                       .width = 300,
                                       .height = 200,
                                       .pid = other_pid_,
                                       .title = "",
                                       .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  const Window titled_tool = create({.x = 800,
                                     .y = 500,
                                     .width = 300,
                                     .height = 200,
                                     .pid = other_pid_,
                                     .title = "palette",
                                     .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  // The window manager lists all of them; the component leaves some out.
  const auto managed = stacking();
  for (Window w : {a, b, own, desktop, untitled_tool, titled_tool}) {
    ASSERT_NE(std::ranges::find(managed, w), managed.end());
  }

  auto component = make_x11_capture_component();
  auto listed = component->list_windows();
  ASSERT_TRUE(listed) << listed.error().message;
  auto position = [&](Window w) { return std::ranges::find(*listed, w) - listed->begin(); };
  const auto absent = static_cast<std::ptrdiff_t>(listed->size());
  EXPECT_LT(position(b), position(a)) << "topmost first";
  EXPECT_LT(position(a), absent);
  EXPECT_LT(position(titled_tool), absent) << "a tool window with a title stays";
  EXPECT_EQ(position(own), absent) << "the calling process's own window";
  EXPECT_EQ(position(desktop), absent) << "the desktop window";
  EXPECT_EQ(position(untitled_tool), absent) << "a tool window without a title";

  EXPECT_EQ(component->window_pid(b), other_pid_ + 1);
  EXPECT_EQ(component->window_is_minimized(b), false);
  const Extents e = extents(b);
  EXPECT_GT(e.top, 0) << "openbox decorates the window";
  const auto [fw, fh] = frame_size(b, b_spec);
  EXPECT_EQ(component->window_frame_width(b), static_cast<std::uint32_t>(fw));
  EXPECT_EQ(component->window_frame_height(b), static_cast<std::uint32_t>(fh));
}

TEST_F(X11Capture, WindowAreasNameEachProgramAndPicturesKnowWhereTheyLie) {
  const WindowSpec vault_spec{.x = 80,
                              .y = 90,
                              .width = 500,
                              .height = 350,
                              .rgb = kRed,
                              .pid = other_pid_,
                              .instance = "vault",
                              .klass = "Vault"};
  const Window vault = create(vault_spec);
  const WindowSpec editor_spec{.x = 700,
                               .y = 150,
                               .width = 400,
                               .height = 300,
                               .rgb = kGreen,
                               .pid = other_pid_,
                               .instance = "editor",
                               .klass = "Editor"};
  const Window editor = create(editor_spec);
  const Window hidden_vault =
      create({.x = 300, .y = 500, .pid = other_pid_, .instance = "vault", .klass = "Vault"});
  iconify(hidden_vault);

  auto component = make_x11_capture_component();
  ASSERT_TRUE(component->distinguishes_windows());
  auto areas = component->window_areas();
  ASSERT_TRUE(areas) << areas.error().message;
  auto find = [&](Window w) {
    return std::ranges::find_if(*areas, [&](const WindowArea& a) { return a.handle == w; });
  };
  ASSERT_NE(find(editor), areas->end());
  ASSERT_NE(find(vault), areas->end());
  EXPECT_LT(find(editor), find(vault)) << "topmost first";
  EXPECT_EQ(find(hidden_vault), areas->end()) << "a minimised window shows nowhere";

  // The names: both parts of WM_CLASS, then the owning process's name as /proc has it.
  std::ifstream comm("/proc/" + std::to_string(other_pid_) + "/comm");
  std::string process;
  std::getline(comm, process);
  ASSERT_FALSE(process.empty());
  const auto& names = find(vault)->program_names;
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "vault");
  EXPECT_EQ(names[1], "Vault");
  EXPECT_EQ(names[2], process);
  const Extents e = extents(vault);
  const auto [fw, fh] = frame_size(vault, vault_spec);
  const auto [vx, vy] = client_origin(vault);
  EXPECT_EQ(find(vault)->frame.x, vx - e.left);
  EXPECT_EQ(find(vault)->frame.y, vy - e.top);
  EXPECT_EQ(find(vault)->frame.width, fw);
  EXPECT_EQ(find(vault)->frame.height, fh);

  auto picture = component->capture_window(editor);
  ASSERT_TRUE(picture) << picture.error().message;
  const Extents ee = extents(editor);
  const auto [ex, ey] = client_origin(editor);
  EXPECT_EQ(picture->x, ex - ee.left);
  EXPECT_EQ(picture->y, ey - ee.top);
}

TEST_F(X11Capture, ExcludedProgramInFrontIsBlackedOutOfTheDisplay) {
  const WindowSpec editor_spec{.x = 700,
                               .y = 150,
                               .width = 400,
                               .height = 300,
                               .rgb = kGreen,
                               .pid = other_pid_,
                               .instance = "editor",
                               .klass = "Editor"};
  create(editor_spec);
  const WindowSpec vault_spec{.x = 500,
                              .y = 100,
                              .width = 400,
                              .height = 300,
                              .rgb = kRed,
                              .pid = other_pid_,
                              .instance = "vault",
                              .klass = "Vault"};
  create(vault_spec);

  auto component = make_x11_capture_component();
  auto outcome = capture::capture_frames_private(*component, static_cast<ProcessId>(getpid()),
                                                 {{"VAULT"}, false});
  ASSERT_TRUE(outcome) << outcome.error().message;
  const auto* frame = std::get_if<capture::CapturedFrame>(&*outcome);
  ASSERT_NE(frame, nullptr);
  auto image = capture::testing::decode_frame_base64(frame->image_base64);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(screen_width_));
  expect_colour(*image, vault_spec.x + 200, vault_spec.y + 150, 0x000000);
  // The editor shows where the vault leaves it room.
  expect_colour(*image, editor_spec.x + 350, editor_spec.y + 250, kGreen);
  std::size_t red = 0;
  for (std::size_t i = 0; i + 2 < image->rgb.size(); i += 3) {
    if (image->rgb[i] > 150 && image->rgb[i + 1] < 80 && image->rgb[i + 2] < 80) ++red;
  }
  EXPECT_EQ(red, 0u);

  auto skipped = capture::capture_frames_private(*component, static_cast<ProcessId>(getpid()),
                                                 {{"vault"}, true});
  ASSERT_TRUE(skipped) << skipped.error().message;
  ASSERT_TRUE(std::holds_alternative<capture::SkippedForPrivacy>(*skipped));
  EXPECT_EQ(std::get<capture::SkippedForPrivacy>(*skipped).app, "vault");
}

TEST_F(X11Capture, CapturesTheFrontWindowAlone) {
  create({.x = 50, .y = 50, .width = 500, .height = 400, .rgb = kRed, .pid = other_pid_});
  const WindowSpec front_spec{
      .x = 300, .y = 200, .width = 400, .height = 300, .rgb = kGreen, .pid = other_pid_};
  const Window front = create(front_spec);

  const DecodedImage image = capture_now();
  EXPECT_EQ(size_of(image), frame_size(front, front_spec));
  const Extents e = extents(front);
  // The client area, corners included, is the front window's green, not the red window or the
  // desktop around it.
  expect_colour(image, e.left + 200, e.top + 150, kGreen);
  expect_colour(image, e.left + 4, e.top + 4, kGreen);
  expect_colour(image, e.left + 395, e.top + 295, kGreen);
}

TEST_F(X11Capture, OwnWindowIsNeverTheSubject) {
  const WindowSpec other_spec{
      .x = 100, .y = 100, .width = 400, .height = 300, .rgb = kGreen, .pid = other_pid_};
  const Window other = create(other_spec);
  const WindowSpec own_spec{.x = 700,
                            .y = 150,
                            .width = 500,
                            .height = 400,
                            .rgb = kBlue,
                            .pid = static_cast<ProcessId>(getpid())};
  const Window own = create(own_spec);
  ASSERT_EQ(stacking().back(), own) << "the own window is in front";

  DecodedImage image = capture_now();
  EXPECT_EQ(size_of(image), frame_size(other, other_spec));
  expect_colour(image, extents(other).left + 200, extents(other).top + 150, kGreen);

  // With the other window minimised only the own window is left: the display is captured, and it
  // shows the own window.
  iconify(other);
  image = capture_now();
  EXPECT_EQ(size_of(image), (std::pair<long, long>{screen_width_, screen_height_}));
  int x = 0;
  int y = 0;
  Window child = None;
  XTranslateCoordinates(display_, own, root_, 0, 0, &x, &y, &child);
  expect_colour(image, x + 250, y + 200, kBlue);
}

// A window of another client that does not set _NET_WM_PID, as Tk, Xt and Motif programs do:
// created by a child process over its own connection, so that the X server knows that process
// as the window's owner. Closing `hold` ends the child and the window with it.
struct ForeignWindow {
  pid_t pid = -1;
  Window window = None;
  int hold = -1;
};

ForeignWindow spawn_window_without_pid(int x, int y, int width, int height, std::uint32_t rgb) {
  int ready[2];
  int hold[2];
  if (::pipe(ready) != 0 || ::pipe(hold) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) ::_exit(1);
    const Window w =
        XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, 0, rgb);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = width;
    hints.height = height;
    XSetWMNormalHints(d, w, &hints);
    XStoreName(d, w, "no pid");
    XMapWindow(d, w);
    XSync(d, False);
    (void)!::write(ready[1], &w, sizeof w);
    char c = 0;
    (void)!::read(hold[0], &c, 1);
    XCloseDisplay(d);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  ForeignWindow out{pid, None, hold[1]};
  if (::read(ready[0], &out.window, sizeof out.window) != sizeof out.window) out.window = None;
  ::close(ready[0]);
  return out;
}

TEST_F(X11Capture, FrontWindowThatDoesNotNameItsProcessIsStillTheSubject) {
  create({.x = 50, .y = 50, .width = 900, .height = 700, .rgb = kRed, .pid = other_pid_});
  const ForeignWindow front = spawn_window_without_pid(300, 200, 500, 400, kGreen);
  ASSERT_NE(front.window, None);
  wait_for([&] {
    XWindowAttributes a;
    auto list = stacking();
    return !list.empty() && list.back() == front.window &&
           !longs(front.window, "_NET_FRAME_EXTENTS", XA_CARDINAL).empty() &&
           XGetWindowAttributes(display_, front.window, &a) != 0 && a.map_state == IsViewable;
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(longs(front.window, "_NET_WM_PID", XA_CARDINAL).empty());

  // The X server knows which process holds the window's connection.
  auto component = make_x11_capture_component();
  EXPECT_EQ(component->window_pid(front.window), static_cast<ProcessId>(front.pid));

  const DecodedImage image = capture_now();
  const Extents e = extents(front.window);
  EXPECT_EQ(size_of(image),
            (std::pair<long, long>{500 + e.left + e.right, 400 + e.top + e.bottom}));
  expect_colour(image, e.left + 250, e.top + 200, kGreen);

  ::close(front.hold);
  int status = 0;
  ::waitpid(front.pid, &status, 0);
  wait_until_unmanaged({front.window});
}

// The app's compact window sits over the window the companion should see. Without a compositing
// manager the screen holds the app's pixels there; the capture must show the window's own.
TEST_F(X11Capture, OwnWindowOverTheSubjectNeitherShowsNorPunchesAHole) {
  // An opaque compact window, and a transparent one like the app's (32-bit with alpha, which
  // the X server redirects by itself).
  for (const bool argb : {false, true}) {
    SCOPED_TRACE(argb ? "transparent compact window" : "opaque compact window");
    expect_subject_whole_under_compact_window(argb);
    TearDown();
    windows_.clear();
  }
}

void X11Capture::expect_subject_whole_under_compact_window(bool argb) {
  const WindowSpec subject_spec{
      .x = 100, .y = 80, .width = 1400, .height = 900, .rgb = kGreen, .pid = other_pid_};
  const Window subject = create(subject_spec);
  const Window compact = create({.x = 1000,
                                 .y = 600,
                                 .width = 320,
                                 .height = 264,
                                 .rgb = kBlue,
                                 .pid = static_cast<ProcessId>(getpid()),
                                 .undecorated = true,
                                 .argb = argb});
  ASSERT_EQ(stacking().back(), compact);

  const DecodedImage image = capture_now();
  ASSERT_EQ(size_of(image), frame_size(subject, subject_spec));
  // Where the compact window lies over the subject (in the subject's frame coordinates), and
  // around it, the subject's green.
  int x = 0;
  int y = 0;
  Window child = None;
  XTranslateCoordinates(display_, compact, root_, 0, 0, &x, &y, &child);
  int sx = 0;
  int sy = 0;
  XTranslateCoordinates(display_, subject, root_, 0, 0, &sx, &sy, &child);
  const Extents e = extents(subject);
  const long left = x - sx + e.left;
  const long top = y - sy + e.top;
  for (const auto& [dx, dy] : {std::pair{5L, 5L}, {160L, 132L}, {314L, 258L}, {-20L, 100L}}) {
    expect_colour(image, left + dx, top + dy, kGreen);
  }
  // The grab left the window as it was: still on screen, with the app's window in front.
  XWindowAttributes a;
  ASSERT_NE(XGetWindowAttributes(display_, subject, &a), 0);
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_EQ(stacking().back(), compact);
}

TEST_F(X11Capture, MinimisedWindowsArePassedOver) {
  const WindowSpec back_spec{
      .x = 80, .y = 80, .width = 500, .height = 350, .rgb = kRed, .pid = other_pid_};
  const Window back = create(back_spec);
  const Window front =
      create({.x = 700, .y = 120, .width = 400, .height = 300, .rgb = kGreen, .pid = other_pid_});
  iconify(front);

  auto component = make_x11_capture_component();
  EXPECT_EQ(component->window_is_minimized(front), true);
  auto listed = component->list_windows();
  ASSERT_TRUE(listed);
  EXPECT_NE(std::ranges::find(*listed, front), listed->end()) << "minimised windows stay listed";

  DecodedImage image = capture_now();
  EXPECT_EQ(size_of(image), frame_size(back, back_spec));
  expect_colour(image, extents(back).left + 250, extents(back).top + 175, kRed);

  iconify(back);
  image = capture_now();
  EXPECT_EQ(size_of(image), (std::pair<long, long>{screen_width_, screen_height_}));
}

TEST_F(X11Capture, AllBlackWindowYieldsTheDisplay) {
  const Window red =
      create({.x = 100, .y = 100, .width = 400, .height = 300, .rgb = kRed, .pid = other_pid_});
  // Undecorated, so that its whole frame is black, like a window showing protected video.
  const Window black = create({.x = 700,
                               .y = 300,
                               .width = 600,
                               .height = 400,
                               .rgb = 0x000000,
                               .pid = other_pid_,
                               .undecorated = true});
  ASSERT_EQ(extents(black).top, 0);

  const DecodedImage image = capture_now();
  EXPECT_EQ(size_of(image), (std::pair<long, long>{screen_width_, screen_height_}));
  int x = 0;
  int y = 0;
  Window child = None;
  XTranslateCoordinates(display_, red, root_, 0, 0, &x, &y, &child);
  expect_colour(image, x + 200, y + 150, kRed);
}

TEST_F(X11Capture, PrimaryDisplayIsCaptured) {
  // Two monitors side by side, the right one primary. (The X server lists the primary monitor
  // first; the choice by flag rather than by position is covered against the fake component.)
  int major = 0;
  int minor = 0;
  ASSERT_TRUE(XRRQueryVersion(display_, &major, &minor));
  ASSERT_TRUE(major > 1 || minor >= 5) << "RandR 1.5 monitors";
  const int half = screen_width_ / 2;
  XRRMonitorInfo left{};
  left.name = atom("SELKA-LEFT");
  left.x = 0;
  left.width = half;
  left.height = screen_height_;
  left.mwidth = 300;
  left.mheight = 300;
  XRRMonitorInfo right = left;
  right.name = atom("SELKA-RIGHT");
  right.x = half;
  right.primary = True;
  XRRSetMonitor(display_, root_, &left);
  XRRSetMonitor(display_, root_, &right);
  XSync(display_, False);

  auto component = make_x11_capture_component();
  auto displays = component->list_displays();
  ASSERT_TRUE(displays) << displays.error().message;
  ASSERT_GE(displays->size(), 2u);
  int primaries = 0;
  for (MonitorHandle d : *displays) {
    auto primary = component->display_is_primary(d);
    ASSERT_TRUE(primary);
    primaries += *primary ? 1 : 0;
    EXPECT_EQ(*primary, d == right.name);
  }
  EXPECT_EQ(primaries, 1);

  const WindowSpec spec{.x = half + 100,
                        .y = 100,
                        .width = 300,
                        .height = 200,
                        .rgb = kBlue,
                        .pid = static_cast<ProcessId>(getpid())};
  const Window own = create(spec);
  const DecodedImage image = capture_now();
  EXPECT_EQ(size_of(image), (std::pair<long, long>{half, screen_height_}));
  int x = 0;
  int y = 0;
  Window child = None;
  XTranslateCoordinates(display_, own, root_, 0, 0, &x, &y, &child);
  expect_colour(image, x - half + 150, y + 100, kBlue);

  XRRDeleteMonitor(display_, root_, left.name);
  XRRDeleteMonitor(display_, root_, right.name);
  XSync(display_, False);
}

TEST_F(X11Capture, VanishedWindowFailsItsQueriesWithoutEndingTheProcess) {
  const Window w =
      create({.x = 100, .y = 100, .width = 300, .height = 200, .rgb = kRed, .pid = other_pid_});
  auto component = make_x11_capture_component();
  ASSERT_TRUE(component->list_windows());
  XDestroyWindow(display_, w);
  XSync(display_, False);
  windows_.clear();
  wait_until_unmanaged({w});

  auto pid = component->window_pid(w);
  ASSERT_FALSE(pid);
  EXPECT_NE(pid.error().message.find("BadWindow"), std::string::npos) << pid.error().message;
  EXPECT_FALSE(component->window_is_minimized(w));
  EXPECT_FALSE(component->window_frame_width(w));
  EXPECT_FALSE(component->window_frame_height(w));
  EXPECT_FALSE(component->capture_window(w));
}

TEST_F(X11Capture, ErrorsOnCaptureConnectionsStayThereAndOthersReachTheEarlierHandler) {
  prepare_x11_capture();
  const Window gone = XCreateSimpleWindow(display_, root_, 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(display_, gone);
  XSync(display_, False);
  const int before = g_toolkit_errors;

  auto component = make_x11_capture_component();
  EXPECT_FALSE(component->window_pid(gone));
  EXPECT_FALSE(component->capture_window(gone));
  EXPECT_EQ(g_toolkit_errors, before) << "capture errors must not reach the toolkit";

  XWindowAttributes attributes;
  EXPECT_EQ(XGetWindowAttributes(display_, gone, &attributes), 0);
  XSync(display_, False);
  EXPECT_EQ(g_toolkit_errors, before + 1) << "the toolkit's own errors still reach it";
}

TEST_F(X11Capture, ParallelCapturesEachSucceed) {
  const WindowSpec spec{
      .x = 200, .y = 150, .width = 640, .height = 480, .rgb = kGreen, .pid = other_pid_};
  const Window w = create(spec);
  const auto expected = frame_size(w, spec);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        auto component = make_x11_capture_component();
        auto frame = capture::capture_frames_blocking(*component, static_cast<ProcessId>(getpid()));
        if (!frame) {
          failures[t] = frame.error().message;
          return;
        }
        auto image = capture::testing::decode_frame_base64(frame->image_base64);
        if (!image) {
          failures[t] = "undecodable picture";
          return;
        }
        if (std::pair<long, long>(image->width, image->height) != expected) {
          failures[t] =
              "picture of " + std::to_string(image->width) + " x " + std::to_string(image->height);
          return;
        }
        const std::uint8_t* p = image->at(image->width / 2, image->height / 2);
        if (std::abs(p[1] - 0xc0) > 10) failures[t] = "wrong colour";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

TEST_F(X11Capture, SharedMemoryGrabGivesTheSamePixelsAsTheCopiedGrab) {
  const Window w =
      create({.x = 150, .y = 120, .width = 500, .height = 300, .rgb = kBlue, .pid = other_pid_});
  auto copied = make_x11_capture_component({}, false);
  auto shared = make_x11_capture_component({}, true);
  auto a = copied->capture_window(w);
  auto b = shared->capture_window(w);
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(std::pair(a->width, a->height), std::pair(b->width, b->height));
  EXPECT_TRUE(a->rgba == b->rgba);

  auto da = copied->list_displays();
  auto db = shared->list_displays();
  ASSERT_TRUE(da && db && !da->empty() && *da == *db);
  auto ia = copied->capture_display(da->front());
  auto ib = shared->capture_display(db->front());
  ASSERT_TRUE(ia && ib);
  EXPECT_EQ(ia->width, static_cast<std::uint32_t>(screen_width_));
  EXPECT_TRUE(ia->rgba == ib->rgba);
}

// The one property reader, as the capture code and the GTK window both use it: 32-bit items come
// back as the protocol's unsigned values (Xlib sign-extends them on 64-bit systems), text as
// text, and an absent property, another type or a vanished window each as themselves.
TEST_F(X11Capture, ReadPropertyAnswersWhatTheServerHolds) {
  const Window w = XCreateSimpleWindow(display_, root_, 0, 0, 10, 10, 0, 0, 0);
  const unsigned long cardinals[] = {7, 0xFFFFFFF0UL, 0x80000000UL};
  XChangeProperty(display_, w, atom("SELKA_TEST_CARDINALS"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(cardinals), 3);
  const std::string title = "a title";
  XChangeProperty(display_, w, atom("SELKA_TEST_TEXT"), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  // Frame extents: one sane set, one with a value no frame can have.
  const unsigned long sane[] = {1, 2, 30, 4};
  const unsigned long absurd[] = {1, 0xFFFFFFFFUL, 30, 4};
  XChangeProperty(display_, w, atom("SELKA_TEST_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(sane), 4);
  XChangeProperty(display_, w, atom("SELKA_TEST_ABSURD"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(absurd), 4);
  XSync(display_, False);

  auto numbers = x11::read_property(display_, w, atom("SELKA_TEST_CARDINALS"), XA_CARDINAL, 16);
  ASSERT_TRUE(numbers);
  EXPECT_TRUE(numbers->holds(XA_CARDINAL, 32));
  EXPECT_EQ(numbers->items, (std::vector<std::uint32_t>{7, 0xFFFFFFF0U, 0x80000000U}));
  auto first = x11::read_property(display_, w, atom("SELKA_TEST_CARDINALS"), XA_CARDINAL, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->items, (std::vector<std::uint32_t>{7}));

  auto text = x11::read_property(display_, w, atom("SELKA_TEST_TEXT"), AnyPropertyType, 64);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, XA_STRING);
  EXPECT_EQ(text->format, 8);
  EXPECT_EQ(text->text, title);

  auto other_type = x11::read_property(display_, w, atom("SELKA_TEST_TEXT"), XA_CARDINAL, 64);
  ASSERT_TRUE(other_type);
  EXPECT_EQ(other_type->type, static_cast<Atom>(None));
  EXPECT_TRUE(other_type->items.empty());
  EXPECT_TRUE(other_type->text.empty());

  auto absent = x11::read_property(display_, w, atom("SELKA_TEST_NOTHING"), XA_CARDINAL, 4);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->type, static_cast<Atom>(None));

  auto extents = x11::read_extents(display_, w, atom("SELKA_TEST_EXTENTS"));
  ASSERT_TRUE(extents);
  EXPECT_EQ(std::vector<long>({extents->left, extents->right, extents->top, extents->bottom}),
            std::vector<long>({1, 2, 30, 4}));
  auto broken = x11::read_extents(display_, w, atom("SELKA_TEST_ABSURD"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->right, 0);
  EXPECT_EQ(broken->top, 30);
  EXPECT_FALSE(x11::read_extents(display_, w, atom("SELKA_TEST_CARDINALS")));
  EXPECT_FALSE(x11::read_extents(display_, w, atom("SELKA_TEST_NOTHING")));

  XDestroyWindow(display_, w);
  XSync(display_, False);
  const int before = g_toolkit_errors;
  EXPECT_FALSE(x11::read_property(display_, w, atom("SELKA_TEST_CARDINALS"), XA_CARDINAL, 16));
  XSync(display_, False);
  EXPECT_EQ(g_toolkit_errors, before + 1) << "the failure reaches the trap the caller holds";
}

// Pixel conversion of the images the X server hands out: the 32-bit layouts in both byte
// orders (the other order is what a big-endian server sends) and a 16-bit visual's masks.
TEST_F(X11Capture, ImagesOfEveryTrueColorLayoutBecomeRgba) {
  struct Case {
    const char* name;
    int depth;
    int bits_per_pixel;
    int byte_order;
    unsigned long red, green, blue;
    std::vector<unsigned char> pixel;  // one pixel as it lies in memory
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {"32-bit, LSB first",
       24,
       32,
       LSBFirst,
       0xff0000,
       0xff00,
       0xff,
       {0x30, 0x20, 0x10, 0x00},
       {0x10, 0x20, 0x30, 255}},
      {"32-bit, MSB first",
       24,
       32,
       MSBFirst,
       0xff0000,
       0xff00,
       0xff,
       {0x00, 0x10, 0x20, 0x30},
       {0x10, 0x20, 0x30, 255}},
      // 5-6-5: full red, half green (32 of 63), no blue; 0xFC00 little-endian.
      {"16-bit 5-6-5", 16, 16, LSBFirst, 0xf800, 0x07e0, 0x001f, {0x00, 0xFC}, {255, 129, 0, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Visual visual{};
    visual.c_class = TrueColor;
    visual.red_mask = c.red;
    visual.green_mask = c.green;
    visual.blue_mask = c.blue;
    const int width = 3;
    const int height = 2;
    const int stride = width * c.bits_per_pixel / 8 + 4;  // rows padded, as the server may pad
    // XDestroyImage frees the data with free().
    auto* data = static_cast<char*>(std::calloc(static_cast<std::size_t>(stride), height));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        std::memcpy(data + y * stride + x * c.bits_per_pixel / 8, c.pixel.data(), c.pixel.size());
      }
    }
    XImage* image = XCreateImage(display_, &visual, static_cast<unsigned>(c.depth), ZPixmap, 0,
                                 data, width, height, 32, stride);
    ASSERT_NE(image, nullptr);
    image->byte_order = c.byte_order;
    image->bits_per_pixel = c.bits_per_pixel;
    XInitImage(image);
    auto rgba = x11::to_rgba(*image, visual);
    XDestroyImage(image);
    ASSERT_TRUE(rgba) << rgba.error().message;
    ASSERT_EQ(rgba->width, 3u);
    ASSERT_EQ(rgba->height, 2u);
    for (std::size_t i = 0; i < rgba->rgba.size(); i += 4) {
      EXPECT_EQ((std::array<std::uint8_t, 4>{rgba->rgba[i], rgba->rgba[i + 1], rgba->rgba[i + 2],
                                             rgba->rgba[i + 3]}),
                c.rgba)
          << "pixel " << i / 4;
    }
  }
}

TEST(X11CaptureWithoutServer, FailsWithAClearTextInsteadOfCrashing) {
  // Not a display number but a name no X server can answer to: display names need a colon.
  auto component = make_x11_capture_component("no-such-x-display");
  EXPECT_FALSE(component->list_windows());
  auto displays = component->list_displays();
  ASSERT_FALSE(displays);
  const std::string expected =
      "cannot open X display \"no-such-x-display\": screen capture needs an X11 session (XWayland)";
  EXPECT_EQ(displays.error().message, expected);
  auto frame = capture::capture_frames_blocking(*component, static_cast<ProcessId>(getpid()));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message, expected);

  // A Wayland session without XWayland has no DISPLAY at all.
  const std::string saved = getenv("DISPLAY") != nullptr ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  auto unset = make_x11_capture_component()->list_displays();
  if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message,
            "cannot open X display (DISPLAY is not set): screen capture needs an X11 session "
            "(XWayland)");
}

}  // namespace
}  // namespace selka::platform
