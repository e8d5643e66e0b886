#include "platform/linux/session/session_capture.hpp"

#include <gdk/gdk.h>

#include <cstdio>

#include "capture/screencast_consent.hpp"
#include "platform/linux/portal/screen_cast.hpp"
#include "platform/linux/x11/x11_capture.hpp"

namespace selka::platform {

namespace {

// Every operation fails with one message; the capture command passes it on to the page.
class UnusableCaptureComponent final : public CaptureComponent {
 public:
  explicit UnusableCaptureComponent(std::string message) : message_(std::move(message)) {}
  Result<std::vector<WindowHandle>> list_windows() override { return fail(message_); }
  Result<ProcessId> window_pid(WindowHandle) override { return fail(message_); }
  Result<bool> window_is_minimized(WindowHandle) override { return fail(message_); }
  Result<std::uint32_t> window_frame_width(WindowHandle) override { return fail(message_); }
  Result<std::uint32_t> window_frame_height(WindowHandle) override { return fail(message_); }
  Result<Image> capture_window(WindowHandle) override { return fail(message_); }
  Result<std::vector<MonitorHandle>> list_displays() override { return fail(message_); }
  Result<bool> display_is_primary(MonitorHandle) override { return fail(message_); }
  Result<Image> capture_display(MonitorHandle) override { return fail(message_); }

 private:
  std::string message_;
};

}  // namespace

void choose_window_backend(const capture::SessionEnvironment& env) {
  if (!capture::window_uses_xwayland(env)) return;
  gdk_set_allowed_backends("x11");
  std::fprintf(stderr,
               "[window] Wayland session: the window runs through XWayland (DISPLAY=%s) so that "
               "it can be placed and kept above other windows\n",
               env.x_display->c_str());
}

std::function<std::unique_ptr<CaptureComponent>()> make_session_capture_factory(
    const capture::SessionEnvironment& env, const std::filesystem::path& data_dir) {
  auto path = capture::choose_capture_path(env);
  if (!path) {
    std::fprintf(stderr, "[capture] %s\n", path.error().message.c_str());
    return [message = path.error().message]() -> std::unique_ptr<CaptureComponent> {
      return std::make_unique<UnusableCaptureComponent>(message);
    };
  }
  if (*path == capture::CapturePath::X11) {
    // Each capture opens its own display connection, so captures never share one.
    return [] { return make_x11_capture_component(); };
  }
  std::fprintf(stderr, "[capture] screen pictures come through the desktop portal\n");
  auto cast = std::make_shared<PortalScreenCast>(PortalCaptureOptions{
      .restore_token_file = data_dir / std::string(capture::kRestoreTokenFile),
  });
  return [cast] { return make_portal_capture_component(cast); };
}

}  // namespace selka::platform
