// The browser view's settings: media, audio and WebGL for the character and the voice, media
// that plays without a gesture, the inspector available, no pop-up windows, no swipe navigation.
// The app is one document that never navigates, so the caches a browser keeps for pages it may
// return to only cost memory.

#include "app/shell.hpp"

namespace selka {

WebKitSettings* make_web_view_settings() {
  return webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "enable-webaudio", TRUE, "enable-webgl", TRUE,
      "media-playback-requires-user-gesture", FALSE, "enable-developer-extras", TRUE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, "enable-page-cache", FALSE, "enable-mock-capture-devices",
      g_getenv("SELKA_MOCK_CAPTURE") != nullptr, nullptr);
}

WebKitWebContext* make_web_context(WebKitWebsiteDataManager* data_manager) {
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager, nullptr));
  // The document viewer model keeps no memory cache of resources and no pages in the back and
  // forward cache: every asset comes from the packed table in this process anyway.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace selka
