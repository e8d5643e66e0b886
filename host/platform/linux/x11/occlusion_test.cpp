// Whether a window is wholly covered, against a real X server with a real window manager: run
// under scripts/test-session.sh (Xvfb + openbox). Plain X windows stand for other programs; the
// watched window has an alpha visual, as the app's does, so that the X server's own visibility
// reports say nothing. The last case runs the GTK side, which unmaps a toplevel's child while
// the window cannot be seen.

// GoogleTest first: Xlib defines macros such as None and Bool that clash with its names.
#include <gtest/gtest.h>

#include "platform/linux/x11/occlusion.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/gtk/gtk_occlusion.hpp"
#include "testing/x11_windows.hpp"

namespace selka::platform {
namespace {

using namespace std::chrono_literals;
using x11::Rect;

TEST(RectsCover, UnionOfRectangles) {
  const Rect area{100, 100, 200, 100};
  struct Case {
    const char* what;
    std::vector<Rect> covers;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"one larger rectangle", {{0, 0, 1000, 1000}}, true},
      {"exactly the area", {area}, true},
      {"one pixel short on the right", {{100, 100, 199, 100}}, false},
      {"one pixel short at the bottom", {{100, 100, 200, 99}}, false},
      {"two halves side by side", {{100, 100, 100, 100}, {200, 100, 100, 100}}, true},
      {"two halves with a gap of one pixel", {{100, 100, 100, 100}, {201, 100, 99, 100}}, false},
      {"overlapping halves", {{50, 50, 160, 200}, {190, 90, 200, 200}}, true},
      {"four quarters around a hole",
       {{100, 100, 90, 100}, {210, 100, 90, 100}, {100, 100, 200, 40}, {100, 160, 200, 40}},
       false},
      {"the hole filled as well",
       {{100, 100, 90, 100},
        {210, 100, 90, 100},
        {100, 100, 200, 40},
        {100, 160, 200, 40},
        {180, 130, 40, 40}},
       true},
      {"elsewhere on the screen", {{400, 400, 500, 500}}, false},
      {"empty rectangles", {{100, 100, 0, 100}, {100, 100, 200, 0}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x11::rects_cover(area, c.covers), c.covered) << c.what;
  }
  EXPECT_TRUE(x11::rects_cover(Rect{10, 10, 0, 0}, {})) << "an empty area";
}

struct Spec {
  int x = 100;
  int y = 100;
  int width = 300;
  int height = 200;
  bool argb = false;
  bool decorated = true;
  std::optional<std::uint32_t> opacity = std::nullopt;  // _NET_WM_WINDOW_OPACITY
  std::vector<unsigned long> opaque_region = {};        // _NET_WM_OPAQUE_REGION: x, y, w, h…
};

// Plain X windows managed by openbox, on a connection of their own.
class Windows {
 public:
  Windows() : display_(XOpenDisplay(nullptr)) {}
  ~Windows() {
    if (display_ == nullptr) return;
    for (Window w : windows_) XDestroyWindow(display_, w);
    XSync(display_, False);
    wait_for([&] { return std::ranges::none_of(windows_, [&](Window w) { return managed(w); }); });
    XCloseDisplay(display_);
  }
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  Display* display() const { return display_; }
  int screen_width() const { return DisplayWidth(display_, DefaultScreen(display_)); }
  int screen_height() const { return DisplayHeight(display_, DefaultScreen(display_)); }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  static bool wait_for(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<std::uint32_t> longs(Window w, const char* property, Atom type) const {
    auto value = x11::read_property(display_, w, atom(property), type, 4096);
    if (!value || value->format != 32) return {};
    return value->items;
  }
  bool managed(Window w) const {
    auto list = longs(DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    return std::ranges::find(list, static_cast<std::uint32_t>(w)) != list.end();
  }
  bool viewable(Window w) const {
    XWindowAttributes a;
    return XGetWindowAttributes(display_, w, &a) != 0 && a.map_state == IsViewable;
  }

  // Creates and maps the window on top, and waits until openbox manages and shows it.
  Window create(const Spec& spec) {
    const Window w = selka::testing::x11::create_plain_window(
        display_,
        {.x = spec.x, .y = spec.y, .width = spec.width, .height = spec.height, .argb = spec.argb});
    XStoreName(display_, w, "occlusion test");
    if (!spec.decorated) {
      const unsigned long motif[5] = {2, 0, 0, 0, 0};  // flags: decorations; decorations: none
      XChangeProperty(display_, w, atom("_MOTIF_WM_HINTS"), atom("_MOTIF_WM_HINTS"), 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
    }
    if (spec.opacity) {
      const unsigned long value = *spec.opacity;
      XChangeProperty(display_, w, atom("_NET_WM_WINDOW_OPACITY"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&value), 1);
    }
    if (!spec.opaque_region.empty()) {
      XChangeProperty(display_, w, atom("_NET_WM_OPAQUE_REGION"), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(spec.opaque_region.data()),
                      static_cast<int>(spec.opaque_region.size()));
    }
    XMapWindow(display_, w);
    XSync(display_, False);
    windows_.push_back(w);
    EXPECT_TRUE(wait_for([&] {
      return managed(w) && viewable(w) && !longs(w, "_NET_FRAME_EXTENTS", XA_CARDINAL).empty();
    })) << "openbox shows the window";
    return w;
  }

  void iconify(Window w) {
    XIconifyWindow(display_, w, DefaultScreen(display_));
    XSync(display_, False);
    EXPECT_TRUE(wait_for([&] { return !viewable(w); }));
  }
  void restore(Window w) {
    XMapRaised(display_, w);
    XSync(display_, False);
    EXPECT_TRUE(wait_for([&] { return viewable(w); }));
  }
  void destroy(Window w) {
    XDestroyWindow(display_, w);
    XSync(display_, False);
    std::erase(windows_, w);
    EXPECT_TRUE(wait_for([&] { return !managed(w); }));
  }

  // Where openbox put the client area, in root coordinates.
  Rect client_rect(Window w) const {
    XWindowAttributes a;
    XGetWindowAttributes(display_, w, &a);
    int x = 0;
    int y = 0;
    Window child = None;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return Rect{x, y, a.width, a.height};
  }

 private:
  Display* display_;
  std::vector<Window> windows_;
};

class Occlusion : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(windows_.display(), nullptr)
        << "needs an X display: run under scripts/test-session.sh";
  }

  // The watched window, undecorated with an alpha visual as the app's is, in the screen's middle.
  Window own() {
    return windows_.create(
        {.x = 300, .y = 250, .width = 400, .height = 300, .argb = true, .decorated = false});
  }
  std::unique_ptr<x11::OcclusionWatch> watch(Window w) {
    auto opened = x11::OcclusionWatch::open("", w);
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }
  // hidden() once the window manager has settled: what it says after the last event.
  static bool settled(x11::OcclusionWatch& w, bool expected) {
    Windows::wait_for([&] {
      w.take_events();
      return w.hidden() == expected;
    });
    w.take_events();
    return w.hidden();
  }

  Windows windows_;
};

TEST_F(Occlusion, CoveredOnlyByOpaqueShownWindowsWhoseFramesTakeInTheWholeWindow) {
  const Window self = own();
  auto w = watch(self);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->hidden()) << "nothing above it";

  // A decorated window whose client area starts below our top edge, but whose frame (the title
  // bar) reaches above it.
  const Window framed = windows_.create({.x = 280, .y = 240, .width = 440, .height = 320});
  const Rect client = windows_.client_rect(framed);
  ASSERT_GT(client.y, 250) << "the client area alone leaves our top rows uncovered";
  EXPECT_TRUE(settled(*w, true)) << "its frame covers ours";
  windows_.destroy(framed);
  EXPECT_FALSE(settled(*w, false)) << "uncovered again";

  const Window partial =
      windows_.create({.x = 300, .y = 250, .width = 399, .height = 300, .decorated = false});
  EXPECT_FALSE(settled(*w, false)) << "one column still shows";
  const Window rest =
      windows_.create({.x = 690, .y = 200, .width = 100, .height = 400, .decorated = false});
  EXPECT_TRUE(settled(*w, true)) << "two windows cover it together";
  windows_.iconify(rest);
  EXPECT_FALSE(settled(*w, false)) << "a minimised window covers nothing";
  windows_.restore(rest);
  EXPECT_TRUE(settled(*w, true)) << "restored over it";
  windows_.destroy(rest);
  windows_.destroy(partial);

  const int sw = windows_.screen_width();
  const int sh = windows_.screen_height();
  const Window alpha = windows_.create(
      {.x = 0, .y = 0, .width = sw, .height = sh, .argb = true, .decorated = false});
  EXPECT_FALSE(settled(*w, false)) << "a window with an alpha visual lets ours show through";
  windows_.destroy(alpha);
  const auto usw = static_cast<unsigned long>(sw);
  const auto ush = static_cast<unsigned long>(sh);
  // As GTK marks a window that draws its own shadows: opaque but for a margin. Ours lies inside.
  const Window declared = windows_.create({.x = 0,
                                           .y = 0,
                                           .width = sw,
                                           .height = sh,
                                           .argb = true,
                                           .decorated = false,
                                           .opaque_region = {20, 20, usw - 40, ush - 40}});
  EXPECT_TRUE(settled(*w, true)) << "the opaque region it declares covers ours";
  windows_.destroy(declared);
  // Two opaque rectangles, one ending a column short of our right edge (at x = 699).
  const Window gapped =
      windows_.create({.x = 0,
                       .y = 0,
                       .width = sw,
                       .height = sh,
                       .argb = true,
                       .decorated = false,
                       .opaque_region = {0, 0, 699, ush, 700, 0, usw - 700, ush}});
  EXPECT_FALSE(settled(*w, false)) << "one column of ours shows between its opaque parts";
  windows_.destroy(gapped);
  const Window faded = windows_.create(
      {.x = 0, .y = 0, .width = sw, .height = sh, .decorated = false, .opacity = 0xC0000000U});
  EXPECT_FALSE(settled(*w, false)) << "a window drawn at 75 % opacity";
  windows_.destroy(faded);
}

TEST_F(Occlusion, HiddenWhenItsOwnWindowIsMinimisedAndQuietWhileNothingChanges) {
  const Window self = own();
  auto w = watch(self);
  ASSERT_TRUE(w);
  w->take_events();
  EXPECT_FALSE(w->hidden());
  windows_.iconify(self);
  EXPECT_TRUE(settled(*w, true));
  windows_.restore(self);
  EXPECT_FALSE(settled(*w, false));

  // Nothing changes on the screen: the watch falls quiet and stays so, with no event of its own
  // making. (The window manager's follow-ups to the restore can come late on a loaded machine.)
  EXPECT_TRUE(Windows::wait_for(
      [&] {
        w->take_events();
        std::this_thread::sleep_for(300ms);
        return !w->take_events();
      },
      5000ms));
  // A window mapped elsewhere is news.
  const Window other = windows_.create({.x = 0, .y = 0, .width = 100, .height = 100});
  EXPECT_TRUE(Windows::wait_for([&] { return w->take_events(); }, 2000ms));
  windows_.destroy(other);
}

// The GTK side: a transparent toplevel, as the app makes, has its child unmapped while covered
// and mapped again when uncovered, keeping the window's focus on it.
class GtkOcclusion : public Occlusion {
 protected:
  void SetUp() override {
    Occlusion::SetUp();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gdk_screen_get_default())) {
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    }
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_default_size(window_, 400, 300);
    child_ = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window_), child_);
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(child_);
    ASSERT_TRUE(
        spin_until([&] { return gtk_widget_get_mapped(child_) && windows_.viewable(xid()); }));
  }
  void TearDown() override {
    occlusion_.reset();
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    spin_until([] { return false; }, 50ms);
  }

  Window xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window_))); }
  bool shown() const { return gtk_widget_get_mapped(child_); }
  static bool spin_until(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  GtkWindow* window_ = nullptr;
  GtkWidget* child_ = nullptr;
  std::unique_ptr<WindowOcclusion> occlusion_;
};

TEST_F(GtkOcclusion, UnmapsTheChildWhileCoveredAndMapsItWhenUncovered) {
  auto watched = WindowOcclusion::watch(window_);
  ASSERT_TRUE(watched) << watched.error().message;
  occlusion_ = std::move(*watched);
  EXPECT_FALSE(spin_until([&] { return !shown(); }, 300ms)) << "shown, nothing above";

  const Window cover = windows_.create({.x = 0,
                                        .y = 0,
                                        .width = windows_.screen_width(),
                                        .height = windows_.screen_height(),
                                        .decorated = false});
  EXPECT_TRUE(spin_until([&] { return !shown() && occlusion_->hidden(); }));
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(window_))) << "the window itself stays";
  EXPECT_EQ(gtk_window_get_focus(window_), child_) << "and keeps its focus";

  // Minimised and restored while still covered: it stays hidden.
  gtk_window_iconify(window_);
  ASSERT_TRUE(spin_until([&] { return !windows_.viewable(xid()); }));
  gtk_window_deiconify(window_);
  ASSERT_TRUE(spin_until([&] { return windows_.viewable(xid()); }));
  XRaiseWindow(windows_.display(), cover);
  XSync(windows_.display(), False);
  EXPECT_TRUE(spin_until([&] { return !shown() && occlusion_->hidden(); }))
      << "hidden behind the cover";

  windows_.destroy(cover);
  EXPECT_TRUE(spin_until([&] { return shown(); })) << "shown again when uncovered";
  EXPECT_FALSE(occlusion_->hidden());
  EXPECT_EQ(gtk_window_get_focus(window_), child_);

  // Hidden and shown by the program while covered: GTK maps the child with the window, and the
  // watch unmaps it again.
  const Window again = windows_.create({.x = 0,
                                        .y = 0,
                                        .width = windows_.screen_width(),
                                        .height = windows_.screen_height(),
                                        .decorated = false});
  ASSERT_TRUE(spin_until([&] { return !shown(); }));
  gtk_widget_hide(GTK_WIDGET(window_));
  ASSERT_TRUE(spin_until([&] { return !windows_.managed(xid()); }));
  gtk_widget_show(GTK_WIDGET(window_));
  ASSERT_TRUE(spin_until([&] { return windows_.managed(xid()) && windows_.viewable(xid()); }));
  XRaiseWindow(windows_.display(), again);
  XSync(windows_.display(), False);
  EXPECT_TRUE(spin_until([&] { return !shown() && occlusion_->hidden(); }));
  windows_.destroy(again);
  EXPECT_TRUE(spin_until([&] { return shown(); }));
}

}  // namespace
}  // namespace selka::platform
