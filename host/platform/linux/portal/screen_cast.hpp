#pragma once
// Screen pictures on Wayland: the XDG desktop portal's ScreenCast interface grants a PipeWire
// stream of one monitor, and the newest frame of that stream is the picture. The stream stays
// open between pictures (negotiating one takes far longer than a grab) and closes after a while
// without requests. The user's consent is kept as the portal's restore token in the app's data
// folder, so the portal asks once, not on every start.
//
// Other applications' windows cannot be listed on Wayland, so the monitor is always the
// subject. The cursor is left out where the portal allows; the app's own window stays in the
// picture, as no portal backend can leave out a single window of a monitor.
//
// The parts: portal_session.hpp speaks to the portal, pipewire_stream.hpp holds the stream, and
// the screen cast here decides when to open, reuse and close them.

#include <chrono>
#include <filesystem>
#include <memory>

#include "core/result.hpp"
#include "platform/capture.hpp"

namespace selka::platform {

struct PortalCaptureOptions {
  // Where the restore token is kept (created 0600).
  std::filesystem::path restore_token_file;
  // How long a request waits for the first frame of a fresh stream.
  std::chrono::milliseconds first_frame_timeout{10'000};
  // How long the user may take to answer the portal's question.
  std::chrono::milliseconds consent_timeout{120'000};
  // The stream closes after this long without a request; the next request opens it again,
  // restoring the consent through the token.
  std::chrono::milliseconds idle_close{60'000};
  // The most frames a second the stream asks for.
  unsigned max_fps = 4;
};

// One shared screen cast for the process; every capture component made from it takes its
// pictures from the same stream. Thread-safe.
class PortalScreenCast {
 public:
  explicit PortalScreenCast(PortalCaptureOptions options);
  ~PortalScreenCast();
  PortalScreenCast(const PortalScreenCast&) = delete;
  PortalScreenCast& operator=(const PortalScreenCast&) = delete;

  // The newest frame of the stream as RGBA, opening the stream first when it is not open or no
  // longer works. Waits a bounded time for the first frame of a new stream.
  Result<Image> newest_frame();
  // Ends the stream and the portal session now.
  void close();
  // How many portal sessions this object has started so far.
  unsigned sessions_started() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A capture component over the shared screen cast: it offers no windows and one display, the
// monitor the portal shares.
std::unique_ptr<CaptureComponent> make_portal_capture_component(
    std::shared_ptr<PortalScreenCast> cast);

}  // namespace selka::platform
