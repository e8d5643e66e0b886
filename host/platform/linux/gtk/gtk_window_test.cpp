// The GTK window operations and the wipe-mode switch on a real window, under Xvfb with openbox.
// What the window manager made of each request is read back from the X server directly (frame
// extents, window state, stacking), independently of the code under test.

// GoogleTest comes before the X11 headers, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gtk/gtk_window.hpp"
#include "platform/linux/x11/connection.hpp"
#include "window_modes/wipe_mode.hpp"

namespace {

using selka::ErrorCode;
using selka::WipeState;
using selka::platform::DisplayInfo;
using selka::platform::GtkWindowOps;
using selka::platform::PhysicalPosition;
using selka::platform::PhysicalSize;
using namespace std::chrono_literals;

// Runs the main loop until `done` holds or the time is up; answers `done()`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds time) {
  pump_until([] { return false; }, time);
}

Display* xdisplay() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }
Window xroot() { return DefaultRootWindow(xdisplay()); }
Atom atom(const char* name) { return XInternAtom(xdisplay(), name, False); }

std::vector<unsigned long> cardinals(Window w, const char* property, Atom type) {
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  auto value = selka::platform::x11::read_property(xdisplay(), w, atom(property), type, 1024);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  if (!value || value->format != 32) return {};
  return {value->items.begin(), value->items.end()};
}

bool has_atom(Window w, const char* property, const char* value) {
  auto atoms = cardinals(w, property, XA_ATOM);
  return std::find(atoms.begin(), atoms.end(), atom(value)) != atoms.end();
}

struct Frame {
  long left = 0, right = 0, top = 0, bottom = 0;
  bool known = false;
  bool framed() const { return left || right || top || bottom; }
};

Frame frame_of(Window w) {
  auto v = cardinals(w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (v.size() != 4) return {};
  return {static_cast<long>(v[0]), static_cast<long>(v[1]), static_cast<long>(v[2]),
          static_cast<long>(v[3]), true};
}

PhysicalPosition client_origin(Window w) {
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(xdisplay(), w, xroot(), 0, 0, &x, &y, &child);
  return {x, y};
}

PhysicalSize client_size(Window w) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  XGetGeometry(xdisplay(), w, &root, &x, &y, &width, &height, &border, &depth);
  return {width, height};
}

// Top-left corner of the window manager's frame, as a user sees it.
PhysicalPosition frame_origin(Window w) {
  auto origin = client_origin(w);
  auto frame = frame_of(w);
  return {static_cast<std::int32_t>(origin.x - frame.left),
          static_cast<std::int32_t>(origin.y - frame.top)};
}

class GtkWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Selka Rezi window test");
    gtk_window_set_default_size(window_, 960, 600);
    // Like the application's window: an RGBA visual for a transparent page background.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gdk_screen_get_default())) {
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    ops_ = std::make_unique<GtkWindowOps>(window_);
    ASSERT_TRUE(ops_->set_min_inner_size_logical(640, 480));
    gtk_widget_show_all(GTK_WIDGET(window_));
    ASSERT_TRUE(pump_until([&] {
      return gtk_widget_get_mapped(GTK_WIDGET(window_)) && frame_of(xid()).framed();
    })) << "the window manager did not frame the window";
    scale_ = gdk_window_get_scale_factor(gtk_widget_get_window(GTK_WIDGET(window_)));
    ASSERT_TRUE(pump_until([&] { return client_size(xid()) == px(960, 600); }));
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    ops_.reset();
    pump_for(20ms);
  }

  Window xid() const { return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window_))); }
  PhysicalSize px(unsigned w, unsigned h) const {
    return {w * static_cast<unsigned>(scale_), h * static_cast<unsigned>(scale_)};
  }
  PhysicalSize screen() const {
    return {static_cast<unsigned>(DisplayWidth(xdisplay(), DefaultScreen(xdisplay()))),
            static_cast<unsigned>(DisplayHeight(xdisplay(), DefaultScreen(xdisplay())))};
  }
  // Where the compact window belongs on the one screen of the test session.
  PhysicalPosition compact_spot() const {
    return {static_cast<std::int32_t>(screen().width) - 344 * scale_,
            static_cast<std::int32_t>(screen().height) - 360 * scale_};
  }
  // Visible on every workspace: EWMH's desktop number 0xFFFFFFFF. (_NET_WM_STATE_STICKY means
  // fixed against a scrolling viewport, which openbox does not report.)
  bool on_all_workspaces() const {
    return cardinals(xid(), "_NET_WM_DESKTOP", XA_CARDINAL) ==
           std::vector<unsigned long>{0xFFFFFFFFUL};
  }
  bool in_wipe_state() const {
    return !frame_of(xid()).framed() && has_atom(xid(), "_NET_WM_STATE", "_NET_WM_STATE_ABOVE") &&
           on_all_workspaces();
  }
  std::string describe() const {
    auto f = frame_of(xid());
    std::string out = "extents " + std::to_string(f.left) + "," + std::to_string(f.right) + "," +
                      std::to_string(f.top) + "," + std::to_string(f.bottom) + " state";
    for (auto d : cardinals(xid(), "_NET_WM_DESKTOP", XA_CARDINAL))
      out += " desktop " + std::to_string(d);
    for (auto a : cardinals(xid(), "_NET_WM_STATE", XA_ATOM)) {
      char* name = XGetAtomName(xdisplay(), a);
      out += " ";
      out += name;
      XFree(name);
    }
    return out;
  }
  bool in_normal_state() const {
    return frame_of(xid()).framed() && !has_atom(xid(), "_NET_WM_STATE", "_NET_WM_STATE_ABOVE") &&
           !on_all_workspaces();
  }
  bool resizable_by_user() const {
    return has_atom(xid(), "_NET_WM_ALLOWED_ACTIONS", "_NET_WM_ACTION_RESIZE");
  }

  GtkWindow* window_ = nullptr;
  std::unique_ptr<GtkWindowOps> ops_;
  int scale_ = 1;
};

TEST_F(GtkWindowTest, ReadsInnerSizeAndFrameOriginInPhysicalPixels) {
  auto size = ops_->inner_size();
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, px(960, 600));
  EXPECT_EQ(*size, client_size(xid()));

  auto position = ops_->outer_position();
  ASSERT_TRUE(position) << position.error().message;
  EXPECT_EQ(*position, frame_origin(xid()));
  EXPECT_NE(*position, client_origin(xid())) << "the frame's corner, not the content's";

  auto display = ops_->current_display();
  ASSERT_TRUE(display) << display.error().message;
  ASSERT_TRUE(display->has_value());
  EXPECT_EQ((*display)->x, 0);
  EXPECT_EQ((*display)->y, 0);
  EXPECT_EQ((*display)->width, screen().width);
  EXPECT_EQ((*display)->height, screen().height);
  EXPECT_EQ((*display)->scale, scale_);
}

TEST_F(GtkWindowTest, GeometryWritesAreSeenByTheNextReadAndStay) {
  // Odd physical values cannot be expressed in logical pixels at scale 2; they must still land.
  const PhysicalPosition target{101, 77};
  ASSERT_TRUE(ops_->set_outer_position(target));
  EXPECT_EQ(ops_->outer_position().value(), target);

  ASSERT_TRUE(ops_->set_inner_size_logical(700, 500));
  EXPECT_EQ(ops_->inner_size().value(), px(700, 500));
  ASSERT_TRUE(ops_->set_inner_size_physical(px(800, 520)));
  EXPECT_EQ(ops_->inner_size().value(), px(800, 520));

  // GTK's own layout pass runs later; it must not undo either request.
  pump_for(300ms);
  EXPECT_EQ(frame_origin(xid()), target);
  EXPECT_EQ(client_size(xid()), px(800, 520));
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 520);
}

TEST_F(GtkWindowTest, MinimumSizeIsEnforced) {
  ASSERT_TRUE(ops_->set_inner_size_logical(300, 200));
  pump_for(200ms);
  EXPECT_EQ(client_size(xid()), px(640, 480));
}

TEST_F(GtkWindowTest, WipeModeRoundTripRestoresTheExactGeometry) {
  const PhysicalPosition normal_spot{233, 141};
  const PhysicalSize normal_size = px(1001, 613);
  ASSERT_TRUE(ops_->set_inner_size_physical(normal_size));
  ASSERT_TRUE(ops_->set_outer_position(normal_spot));
  pump_for(100ms);

  WipeState state;
  auto entered = selka::set_wipe_mode(*ops_, state, true);
  ASSERT_TRUE(entered) << entered.error().message;
  ASSERT_TRUE(pump_until([&] { return in_wipe_state(); })) << describe();
  pump_for(200ms);
  EXPECT_TRUE(in_wipe_state());
  EXPECT_EQ(client_size(xid()), px(320, 264));
  // Without a frame the content's corner is the window's corner.
  EXPECT_EQ(client_origin(xid()), compact_spot());
  EXPECT_FALSE(resizable_by_user());
  ASSERT_TRUE(state.peek().value().has_value());
  EXPECT_EQ(state.peek().value()->size, normal_size);
  EXPECT_EQ(state.peek().value()->position, normal_spot);

  auto left = selka::set_wipe_mode(*ops_, state, false);
  ASSERT_TRUE(left) << left.error().message;
  ASSERT_TRUE(pump_until([&] { return in_normal_state(); })) << describe();
  pump_for(200ms);
  EXPECT_EQ(client_size(xid()), normal_size);
  EXPECT_EQ(frame_origin(xid()), normal_spot);
  EXPECT_TRUE(resizable_by_user());
  EXPECT_FALSE(state.peek().value().has_value());
}

TEST_F(GtkWindowTest, LeavingRightAfterEnteringRestoresTheGeometry) {
  // Two commands can run before GTK has dispatched the window manager's answers to the first.
  const PhysicalPosition normal_spot = frame_origin(xid());
  WipeState state;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, true));
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, false));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(pump_until([&] { return in_normal_state(); })) << describe();
  pump_for(300ms);
  EXPECT_EQ(client_size(xid()), px(960, 600));
  EXPECT_EQ(frame_origin(xid()), normal_spot);
  // Not a timing assertion: a switch that hit the settle timeout means a request went unsent.
  EXPECT_LT(took, 900ms) << "a geometry request was not sent and its wait ran out";

  // And three switches in a row end in the compact window.
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, true));
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, false));
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, true));
  ASSERT_TRUE(pump_until([&] { return in_wipe_state(); })) << describe();
  pump_for(300ms);
  EXPECT_EQ(client_size(xid()), px(320, 264));
  EXPECT_EQ(client_origin(xid()), compact_spot());
  EXPECT_EQ(state.peek().value(), (selka::SavedGeometry{px(960, 600), normal_spot}));
}

TEST_F(GtkWindowTest, CompactWindowStaysAboveAnotherWindowThatHasFocus) {
  WipeState state;
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, true));
  ASSERT_TRUE(pump_until([&] { return in_wipe_state(); }));

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 400, 300);
  gtk_widget_show_all(other);
  const auto active = [] {
    auto v = cardinals(xroot(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return v.empty() ? 0UL : v.front();
  };
  ASSERT_TRUE(pump_until([&] {
    return gtk_widget_get_mapped(other) && active() == GDK_WINDOW_XID(gtk_widget_get_window(other));
  }));
  auto stacking = cardinals(xroot(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  ASSERT_FALSE(stacking.empty());
  EXPECT_EQ(stacking.back(), xid()) << "the compact window is topmost though the other is active";

  // Taking the focus back is what the switch ends with.
  ASSERT_TRUE(ops_->focus());
  EXPECT_TRUE(pump_until([&] { return active() == xid(); }));
  gtk_widget_destroy(other);
}

TEST_F(GtkWindowTest, LeavingWithoutEnteringCentresANormalWindow) {
  ASSERT_TRUE(ops_->set_outer_position({17, 19}));
  WipeState state;
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, false));
  pump_for(200ms);
  EXPECT_TRUE(in_normal_state());
  EXPECT_EQ(client_size(xid()), px(960, 600));
  const Frame f = frame_of(xid());
  const long outer_w = static_cast<long>(client_size(xid()).width) + f.left + f.right;
  const long outer_h = static_cast<long>(client_size(xid()).height) + f.top + f.bottom;
  EXPECT_EQ(frame_origin(xid()),
            (PhysicalPosition{static_cast<std::int32_t>((screen().width - outer_w) / 2),
                              static_cast<std::int32_t>((screen().height - outer_h) / 2)}));
}

TEST_F(GtkWindowTest, EnteringTwiceThenLeavingKeepsTheCompactPlaceButFramed) {
  WipeState state;
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, true));
  pump_for(100ms);
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, true));
  pump_for(100ms);
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, false));
  ASSERT_TRUE(pump_until([&] { return in_normal_state(); }));
  pump_for(200ms);
  EXPECT_EQ(frame_origin(xid()), compact_spot());
  EXPECT_TRUE(resizable_by_user());
  // The saved compact size is below the normal minimum, which GTK and the window manager both
  // enforce on X11, so the window comes back at the minimum size.
  EXPECT_EQ(client_size(xid()), px(640, 480));
}

TEST_F(GtkWindowTest, ShadowRequestsSucceedAndLeaveTheFrameAlone) {
  const Frame before = frame_of(xid());
  ASSERT_TRUE(ops_->set_shadow(false));
  pump_for(100ms);
  EXPECT_EQ(frame_of(xid()).top, before.top);
  ASSERT_TRUE(ops_->set_shadow(true));
}

TEST_F(GtkWindowTest, MaximizeAndMinimizeRequestsReachTheWindowManager) {
  ASSERT_TRUE(ops_->toggle_maximize());
  EXPECT_TRUE(
      pump_until([&] { return has_atom(xid(), "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT"); }));
  ASSERT_TRUE(ops_->toggle_maximize());
  EXPECT_TRUE(pump_until([&] {
    return !has_atom(xid(), "_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT");
  })) << describe()
      << " gtk " << gtk_window_is_maximized(window_);

  gtk_window_iconify(window_);
  ASSERT_TRUE(pump_until([&] { return has_atom(xid(), "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"); }));
  ASSERT_TRUE(ops_->unminimize());
  ASSERT_TRUE(ops_->show());
  EXPECT_TRUE(
      pump_until([&] { return !has_atom(xid(), "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"); }));
}

TEST_F(GtkWindowTest, DraggingMovesTheWindowWithThePointer) {
  // The compact window has no title bar; the page's drag region is the only way to move it.
  WipeState state;
  ASSERT_TRUE(selka::set_wipe_mode(*ops_, state, true));
  ASSERT_TRUE(pump_until([&] { return in_wipe_state(); }));
  const PhysicalPosition start = client_origin(xid());
  const auto xdotool = [](const std::string& args) {
    return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(xdotool("mousemove " + std::to_string(start.x + 40) + " " +
                    std::to_string(start.y + 30) + " mousedown 1"),
            0);
  pump_for(100ms);
  ASSERT_TRUE(ops_->start_dragging());
  pump_for(100ms);
  for (int step = 1; step <= 5; ++step) {
    xdotool("mousemove " + std::to_string(start.x + 40 - 30 * step) + " " +
            std::to_string(start.y + 30 - 20 * step));
    pump_for(40ms);
  }
  xdotool("mouseup 1");
  EXPECT_TRUE(pump_until([&] {
    return client_origin(xid()) == PhysicalPosition{start.x - 150, start.y - 100};
  })) << client_origin(xid()).x
      << "," << client_origin(xid()).y;
}

TEST_F(GtkWindowTest, DestroyedWindowAnswersAnError) {
  gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  EXPECT_EQ(ops_->inner_size().error().message, "window is not available");
  EXPECT_EQ(ops_->inner_size().error().code, ErrorCode::not_available);
  EXPECT_EQ(ops_->set_decorations(true).error().message, "window is not available");
  EXPECT_EQ(ops_->center().error().message, "window is not available");
  WipeState state;
  EXPECT_EQ(selka::set_wipe_mode(*ops_, state, true).error().message, "window is not available");
}

// Before the window is realized there is no X window: geometry reads fail as not available, and
// a position is kept by GTK for the first map rather than refused.
TEST(GtkWindowUnrealized, KeepsThePositionForTheFirstMap) {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  {
    GtkWindowOps ops(window);
    auto size = ops.inner_size();
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().code, ErrorCode::not_available);
    EXPECT_TRUE(ops.set_outer_position({120, 80}));
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    EXPECT_EQ(x, 120);
    EXPECT_EQ(y, 80);
  }
  gtk_widget_destroy(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run this test through scripts/test-session.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
