#pragma once
// A screen-cast session with the XDG desktop portal over D-Bus: what the portal's ScreenCast
// interface offers, the request protocol (a method answers through a Request object's Response
// signal), and the steps that end in a PipeWire connection to one monitor's stream. One session
// at a time; not thread-safe (the screen cast serialises its use).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "capture/screencast_consent.hpp"
#include "core/result.hpp"
#include "platform/linux/glib/owned.hpp"

namespace selka::platform::portal {

// What the portal's ScreenCast interface can do.
struct ScreenCastSupport {
  std::uint32_t version = 0;
  std::uint32_t cursor_modes = 0;
};

inline constexpr const char* kRefusedText = "the screen was not shared: the user declined";

class PortalSession {
 public:
  PortalSession() = default;
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  // Connects to the session bus (once) and reads the ScreenCast interface's properties, which
  // starts the portal where the desktop starts it on demand. Fails when the portal is missing or
  // cannot share a monitor.
  Result<ScreenCastSupport> screen_cast_support();
  // The portal's unique name on the bus: a portal that went away (or was replaced) has ended our
  // session with it.
  Result<std::string> owner();

  // One attempt to share a monitor: a new session, the monitor source (restoring the consent
  // `restore_token` carries, where the portal keeps consent), and Start, which may wait up to
  // `consent_timeout` for the user's answer. On success the session is open and stream_node()
  // names its stream.
  capture::StartOutcome start(const std::optional<std::string>& restore_token,
                              const ScreenCastSupport& support,
                              std::chrono::milliseconds consent_timeout);
  std::uint32_t stream_node() const { return node_id_; }
  // A descriptor for the PipeWire remote of the open session, which the caller then owns. Closes
  // the session when the portal gives none.
  Result<int> open_pipewire_remote();
  // Ends the portal session, if one is open.
  void close();

 private:
  // A Request's answer: 0 granted, 1 cancelled by the user, 2 anything else.
  struct Response {
    guint32 code = 2;
    glib::Variant results;
  };

  Result<GDBusConnection*> bus();
  Result<glib::Variant> call(const char* interface, const char* path, const char* method,
                             GVariant* params, const GVariantType* reply_type,
                             GUnixFDList** fds_out = nullptr);
  Result<glib::Variant> screen_cast_property(const char* name);
  Result<Response> request(const char* method, GVariant* params_without_options,
                           GVariantBuilder* options, std::chrono::milliseconds timeout);

  glib::Object<GDBusConnection> bus_;
  std::string session_handle_;
  std::uint32_t node_id_ = 0;
  unsigned request_counter_ = 0;
};

}  // namespace selka::platform::portal
