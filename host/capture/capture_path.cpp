#include "capture/capture_path.hpp"

#include <cstdlib>
#include <fmt/format.h>

namespace selka::capture {

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool set_and_not_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

SessionEnvironment session_environment() {
  return SessionEnvironment{
      .capture_override = variable(std::string(kCapturePathVariable).c_str()),
      .session_type = variable("XDG_SESSION_TYPE"),
      .wayland_display = variable("WAYLAND_DISPLAY"),
      .x_display = variable("DISPLAY"),
  };
}

bool is_wayland_session(const SessionEnvironment& env) {
  return set_and_not_empty(env.wayland_display) || env.session_type == "wayland";
}

Result<CapturePath> choose_capture_path(const SessionEnvironment& env) {
  if (env.capture_override && !env.capture_override->empty()) {
    if (*env.capture_override == "x11") return CapturePath::X11;
    if (*env.capture_override == "portal") return CapturePath::Portal;
    return fail(fmt::format("{} must be \"x11\" or \"portal\", not \"{}\"", kCapturePathVariable,
                            *env.capture_override));
  }
  return is_wayland_session(env) ? CapturePath::Portal : CapturePath::X11;
}

bool window_uses_xwayland(const SessionEnvironment& env) {
  return is_wayland_session(env) && set_and_not_empty(env.x_display);
}

std::string_view to_string(CapturePath path) { return path == CapturePath::X11 ? "x11" : "portal"; }

}  // namespace selka::capture
