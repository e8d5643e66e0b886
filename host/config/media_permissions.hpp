#pragma once
// Which permission requests of the browser view are granted. The page asks for the microphone
// when the user turns voice input on; that switch is the user's consent, so the host grants it
// without a prompt of its own, and only to the app's own packed document. Everything else the
// web platform can ask for (camera, location, notifications, ...) is denied.

#include <string_view>

namespace selka::config {

enum class PermissionKind {
  UserMedia,   // getUserMedia: microphone and/or camera
  DeviceInfo,  // enumerateDevices with labels
  Geolocation,
  Notification,
  PointerLock,
  Clipboard,
  Other,
};

struct PermissionAsk {
  PermissionKind kind = PermissionKind::Other;
  std::string_view page_uri;  // the document asking
  bool audio = false;         // user media: a microphone is wanted
  bool video = false;         // user media: a camera (or a screen) is wanted
};

bool permission_allowed(const PermissionAsk& ask);

}  // namespace selka::config
