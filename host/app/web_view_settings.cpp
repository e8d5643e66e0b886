// The browser view's settings: media, audio and WebGL for the character and the voice, media
// that plays without a gesture, the inspector available, no pop-up windows, no swipe navigation.
// The app is one document that never navigates, so the caches a browser keeps for pages it may
// return to only cost memory.

#include "app/shell.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/linux/process/own_executable.hpp"

namespace selka {

glib::Object<WebKitSettings> make_web_view_settings() {
  return glib::Object<WebKitSettings>(webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "enable-webaudio", TRUE, "enable-webgl", TRUE,
      "media-playback-requires-user-gesture", FALSE, "enable-developer-extras", TRUE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, "enable-page-cache", FALSE, "enable-mock-capture-devices",
      g_getenv("SELKA_MOCK_CAPTURE") != nullptr, nullptr));
}

namespace {

// The web process extension sits beside the program in a build tree and under the package's
// private library folder once installed. Without it the app works the same, only its browser view
// keeps the memory the allocator has freed.
std::filesystem::path web_extensions_dir() {
  const auto exe = platform::own_executable();
  if (exe.empty()) return {};
  const auto bin = exe.parent_path();
  for (auto dir :
       {bin / "web-extensions", bin.parent_path() / "lib" / "selka-rezi" / "web-extensions"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return dir;
  }
  return {};
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer) {
  static const std::string dir = web_extensions_dir().string();
  if (!dir.empty()) webkit_web_context_set_web_extensions_directory(context, dir.c_str());
}

}  // namespace

glib::Object<WebKitWebContext> make_web_context(WebKitWebsiteDataManager* data_manager) {
  glib::Object<WebKitWebContext> context(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager, nullptr)));
  // The document viewer model keeps no memory cache of resources and no pages in the back and
  // forward cache: every asset comes from the packed table in this process anyway.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  g_signal_connect(context.get(), "initialize-web-extensions",
                   G_CALLBACK(on_initialize_web_extensions), nullptr);
  return context;
}

}  // namespace selka
