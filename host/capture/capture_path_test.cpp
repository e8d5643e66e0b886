/*
 * Checks how a session's environment decides between the X11 and the portal capture path. The
 * first test runs one table of environments through both choose_capture_path and
 * window_uses_xwayland, so the two answers are checked against the same input. The second covers
 * override words that are not accepted and the error they produce.
 */
#include "capture/capture_path.hpp"

#include <gtest/gtest.h>

namespace selka::capture {
namespace {

TEST(CapturePathChoice, FollowsTheSessionAndTheOverride) {
  struct Case {
    const char* name;
    SessionEnvironment env;
    CapturePath path;
    // Independent of the chosen path: forcing x11 on Wayland still expects true, while Wayland
    // without an X display expects false.
    bool window_on_xwayland;
  };
  const Case cases[] = {
      {"X11 only", {.session_type = "x11", .x_display = ":0"}, CapturePath::X11, false},
      {"X11 without a session type", {.x_display = ":1"}, CapturePath::X11, false},
      {"Wayland with XWayland",
       {.session_type = "wayland", .wayland_display = "wayland-0", .x_display = ":0"},
       CapturePath::Portal,
       true},
      // The portal may still be missing there; the portal path then fails with its own error
      // rather than an X11 grab that shows only XWayland's windows.
      {"Wayland display without a session type, with XWayland",
       {.wayland_display = "wayland-1", .x_display = ":0"},
       CapturePath::Portal,
       true},
      {"Wayland without XWayland",
       {.session_type = "wayland", .wayland_display = "wayland-0"},
       CapturePath::Portal,
       false},
      {"a tty session with an empty WAYLAND_DISPLAY",
       {.session_type = "tty", .wayland_display = "", .x_display = ":0"},
       CapturePath::X11,
       false},
      {"override x11 on Wayland",
       {.capture_override = "x11",
        .session_type = "wayland",
        .wayland_display = "wayland-0",
        .x_display = ":0"},
       CapturePath::X11,
       true},
      {"override portal on X11",
       {.capture_override = "portal", .session_type = "x11", .x_display = ":0"},
       CapturePath::Portal,
       false},
      {"an empty override counts as none",
       {.capture_override = "", .wayland_display = "wayland-0", .x_display = ":0"},
       CapturePath::Portal,
       true},
  };
  for (const auto& c : cases) {
    auto path = choose_capture_path(c.env);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // path that holds a value.
    ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().message;
    EXPECT_EQ(*path, c.path) << c.name;
    EXPECT_EQ(window_uses_xwayland(c.env), c.window_on_xwayland) << c.name;
  }
}

TEST(CapturePathChoice, UnknownOverrideIsAnErrorNamingTheVariable) {
  // The override is matched exactly: wrong case and a leading space are refused, not normalised.
  for (const char* value : {"X11", "wayland", "pipewire", " portal"}) {
    auto path = choose_capture_path({.capture_override = value, .x_display = ":0"});
    ASSERT_FALSE(path.has_value()) << value;
    EXPECT_EQ(
        path.error().message,
        std::string("SELKA_CAPTURE_PATH must be \"x11\" or \"portal\", not \"") + value + "\"");
  }
}

}  // namespace
}  // namespace selka::capture
