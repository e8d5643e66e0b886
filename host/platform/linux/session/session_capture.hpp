#pragma once
// The session decides how the host sees the screen and where its window lives: X11 sessions use
// the X server for both; Wayland sessions keep the window on XWayland and take pictures through
// the desktop portal (capture/capture_path.hpp has the rules).

#include <filesystem>
#include <functional>
#include <memory>

#include "capture/capture_path.hpp"
#include "platform/capture.hpp"

namespace selka::platform {

// Restricts GTK to its X11 backend on a Wayland session with XWayland, and says so once on
// standard error. Call before GTK opens its display.
void choose_window_backend(const capture::SessionEnvironment& env);

// The capture component factory for this session: a fresh X11 component per capture, or
// components over one shared screen cast that keeps its consent in `data_dir`. A bad override
// gives components that fail every capture with the override's error.
std::function<std::unique_ptr<CaptureComponent>()> make_session_capture_factory(
    const capture::SessionEnvironment& env, const std::filesystem::path& data_dir);

}  // namespace selka::platform
