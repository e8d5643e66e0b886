#pragma once
// Which way the screen picture comes: straight from the X server, or through the desktop portal's
// ScreenCast interface and PipeWire. On a Wayland session the X server is XWayland, which sees
// only X11 clients, so its root window is black or shows legacy windows only; the portal is the
// one way to see the whole screen there. The window itself stays on X11 (XWayland) wherever
// there is one, because placing it and keeping it above others needs global coordinates.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace selka::capture {

enum class CapturePath { X11, Portal };

// The variable that forces a path: "x11" or "portal".
inline constexpr std::string_view kCapturePathVariable = "SELKA_CAPTURE_PATH";

// What the process environment says about the session. Unset variables are nullopt.
struct SessionEnvironment {
  std::optional<std::string> capture_override{};  // SELKA_CAPTURE_PATH
  std::optional<std::string> session_type{};      // XDG_SESSION_TYPE
  std::optional<std::string> wayland_display{};   // WAYLAND_DISPLAY
  std::optional<std::string> x_display{};         // DISPLAY
};

SessionEnvironment session_environment();

// A session is Wayland when it has a Wayland display or says so in XDG_SESSION_TYPE.
bool is_wayland_session(const SessionEnvironment& env);

// X11 sessions keep the X11 path; Wayland sessions take the portal, also when the portal turns
// out to be missing: an X11 grab there would look like success while showing nothing of the
// user's screen, so the portal path fails with a clear error instead. The override wins; a value
// other than "x11" or "portal" is an error that names the variable.
Result<CapturePath> choose_capture_path(const SessionEnvironment& env);

// True when the window should be opened through XWayland rather than as a Wayland client: a
// Wayland session that also offers an X display.
bool window_uses_xwayland(const SessionEnvironment& env);

std::string_view to_string(CapturePath path);

}  // namespace selka::capture
