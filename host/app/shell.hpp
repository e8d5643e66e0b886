#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the main window, its browser view, the asset scheme,
// the IPC channel of host commands and events, and the navigation and permission policies.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/event_bus.hpp"
#include "commands/frame_store.hpp"
#include "commands/registry.hpp"
#include "config/asset_table.hpp"
#include "platform/browser_view.hpp"
#include "platform/linux/glib/owned.hpp"
#include "platform/linux/gtk/gtk_occlusion.hpp"
#include "platform/window.hpp"

namespace selka {

struct ShellOptions {
  bool automation = false;  // allow WebKitWebDriver to drive the browser view
  // Under automation only: packed paths the asset scheme answers as missing, so that a test can
  // run the app without one of its parts (SELKA_AUTOMATION_WITHHOLD_ASSETS).
  std::vector<std::string> withheld_assets;
};

// A new settings object for the browser view (web_view_settings.cpp).
glib::Object<WebKitSettings> make_web_view_settings();
// A new web context over `data_manager` with the app's cache and memory settings.
glib::Object<WebKitWebContext> make_web_context(WebKitWebsiteDataManager* data_manager);

// The shell's parts live in shell.cpp (window and view creation), shell_assets.cpp (the asset
// scheme), shell_ipc.cpp (IPC marshalling), shell_policies.cpp (navigation and permissions) and
// shell_automation.cpp (WebDriver sessions).
class Shell final : public platform::BrowserView {
 public:
  Shell(config::AssetTable assets, CommandRegistry& commands, EventBus& events,
        ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registers the asset scheme and creates the main window with its browser view. The document
  // loads once the caller has run its setup routine and calls load_document().
  Result<void> create_main_window();
  void load_document();

  GtkWindow* main_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // Null once the main window is gone.
  platform::WindowOps* main_window_ops() const { return window_ ? window_ops_.get() : nullptr; }

  // Ends the event loop; the process then exits with `code`.
  void request_exit(int code);
  int exit_code() const { return exit_code_; }

  Result<void> toggle_inspector() override;

  // Frames the capture command leaves for the page to fetch; served by the asset scheme.
  const std::shared_ptr<FrameStore>& frame_store() const { return frames_; }

 private:
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self);
  static void on_log_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static void on_window_destroy(GtkWidget*, gpointer self);

  void serve_frame(WebKitURISchemeRequest* request, std::string_view token);
  void deliver_to_page(std::string_view event, std::int64_t id, const json& payload);
  void handle_invoke(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* ctx);

  config::AssetTable assets_;
  CommandRegistry& commands_;
  EventBus& events_;
  ShellOptions options_;
  glib::Object<WebKitWebContext> context_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<platform::WindowOps> window_ops_;
  // Marks the page hidden while the window is wholly covered (X11 only).
  std::unique_ptr<platform::WindowOcclusion> occlusion_;
  int exit_code_ = 0;
  std::shared_ptr<FrameStore> frames_ = std::make_shared<FrameStore>();
};

}  // namespace selka
