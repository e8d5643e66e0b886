// The browser view's settings: media, audio and WebGL for the character and the voice, media
// that plays without a gesture, the inspector available, no pop-up windows, no swipe navigation.

#include "app/shell.hpp"

namespace selka {

WebKitSettings* make_web_view_settings() {
  return webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "enable-webaudio", TRUE, "enable-webgl", TRUE,
      "media-playback-requires-user-gesture", FALSE, "enable-developer-extras", TRUE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, "enable-mock-capture-devices", g_getenv("SELKA_MOCK_CAPTURE") != nullptr, nullptr);
}

}  // namespace selka
