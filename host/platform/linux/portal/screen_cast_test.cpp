// The portal path where no portal answers: on a session bus where nothing provides (or can be
// started to provide) the desktop portal, and with no session bus at all. Each capture fails
// with an error that names the portal, nothing is started, and the error line is written once.
#include "platform/linux/portal/screen_cast.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "capture/capture.hpp"

namespace selka::platform {
namespace {

std::filesystem::path scratch(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
}

TEST(PortalMissing, EveryCaptureFailsNamingThePortalAndTheLineIsWrittenOnce) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside dbus-run-session";
  const auto dir = scratch("selka-portal-missing-");
  auto cast =
      std::make_shared<PortalScreenCast>(PortalCaptureOptions{.restore_token_file = dir / "token"});
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    auto component = make_portal_capture_component(cast);
    auto frame = capture::capture_frames_blocking(*component, 1);
    ASSERT_FALSE(frame.has_value());
    EXPECT_NE(frame.error().message.find("desktop portal's ScreenCast interface is not available"),
              std::string::npos)
        << frame.error().message;
    EXPECT_NE(frame.error().message.find("org.freedesktop.portal.Desktop"), std::string::npos)
        << frame.error().message;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = log.find("[capture]"); at != std::string::npos;
       at = log.find("[capture]", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(cast->sessions_started(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "token"));
  std::filesystem::remove_all(dir);
}

// Run with DBUS_SESSION_BUS_ADDRESS naming no bus (GIO keeps the first bus it connects to, so
// this runs in a process of its own).
TEST(PortalNoBus, NoSessionBusIsAClearError) {
  PortalScreenCast cast(PortalCaptureOptions{.restore_token_file = scratch("selka-nobus-")});
  auto frame = cast.newest_frame();
  ASSERT_FALSE(frame.has_value());
  EXPECT_NE(frame.error().message.find("no D-Bus session bus for the desktop portal"),
            std::string::npos)
      << frame.error().message;
}

}  // namespace
}  // namespace selka::platform
