#include "app/shell.hpp"

// The shell's window: the web context with the asset scheme, the browser view with the IPC
// runtime injected, and the main window around it.

#include <cstdio>
#include <filesystem>

#include "app/ipc_runtime_js.hpp"
#include "core/trace.hpp"
#include "config/app_config.hpp"
#include "platform/linux/desktop/browser_data.hpp"
#include "platform/linux/gtk/gtk_window.hpp"

namespace selka {

Shell::Shell(config::AssetTable assets, CommandRegistry& commands, EventBus& events,
             ShellOptions options)
    : assets_(assets), commands_(commands), events_(events), options_(options) {
  events_.set_page_sink([this](std::string_view event, std::int64_t id, const json& payload) {
    deliver_to_page(event, id, payload);
  });
}

Shell::~Shell() { events_.set_page_sink(nullptr); }

Result<void> Shell::create_main_window() {
  // The browser view's data and cache live in folders named by the identifier; WebKit's default
  // names them after the executable, which loses them when it is renamed or wrapped. Data an
  // earlier build left under the executable's name is moved over on the way.
  auto dirs = platform::browser_data_dirs_from(config::kIdentifier, g_getenv("XDG_DATA_HOME"),
                                               g_getenv("XDG_CACHE_HOME"), g_getenv("HOME"));
  if (!dirs) return std::unexpected(dirs.error());
  if (const char* exe = g_get_prgname(); exe != nullptr && *exe != '\0') {
    const std::pair<const char*, const std::filesystem::path*> moves[] = {
        {g_get_user_data_dir(), &dirs->data}, {g_get_user_cache_dir(), &dirs->cache}};
    for (const auto& [base, target] : moves) {
      if (auto moved = platform::adopt_old_browser_data(std::filesystem::path(base) / exe, *target);
          !moved) {
        std::fprintf(stderr, "could not move the browser view's old data: %s\n",
                     moved.error().message.c_str());
      }
    }
  }
  glib::Object<WebKitWebsiteDataManager> data_manager(
      webkit_website_data_manager_new("base-data-directory", dirs->data.c_str(),
                                      "base-cache-directory", dirs->cache.c_str(), nullptr));
  context_ = make_web_context(data_manager.get());
  const std::string scheme(config::kAssetScheme);
  webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), &Shell::on_asset_request,
                                         this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started",
                     G_CALLBACK(&Shell::on_automation_started), this);
  }

  // The message handlers live in the host's own script world, which only the channel script of
  // the top frame runs in: no frame and no page script can post to them directly. The page's
  // runtime reaches them through that script (see ipc_channel.js).
  glib::Object<WebKitUserContentManager> owned_content(webkit_user_content_manager_new());
  WebKitUserContentManager* content = owned_content.get();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "selka",
                                                                         kIpcWorld);
  g_signal_connect(content, "script-message-with-reply-received::selka",
                   G_CALLBACK(&Shell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content, "selkaLog",
                                                                       kIpcWorld);
  g_signal_connect(content, "script-message-received::selkaLog", G_CALLBACK(&Shell::on_log_message),
                   this);
  for (auto* script :
       {webkit_user_script_new_for_world(kIpcChannelJs, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIpcWorld,
                                         nullptr, nullptr),
        webkit_user_script_new(kIpcRuntimeJs, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr)}) {
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  if (options_.automation) {
    auto* mark = webkit_user_script_new(
        "Object.defineProperty(window, '__SELKA_AUTOMATION__', {value: true});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, mark);
    webkit_user_script_unref(mark);
  }

  const auto settings = make_web_view_settings();

  // Answers to a spoken utterance play with no key press or click before them; WebKitGTK's
  // default policy would refuse their sound.
  const glib::Object<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                   content, "settings", settings.get(), "website-policies", policies.get(),
                   "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));

  GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &transparent);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&Shell::on_permission_request), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Shell::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);

  const auto& cfg = config::kMainWindow;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window_), std::string(cfg.label).c_str());
  gtk_window_set_title(window_, std::string(cfg.title).c_str());
  gtk_window_set_role(window_, std::string(cfg.label).c_str());
  gtk_window_set_default_size(window_, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, cfg.resizable);
  gtk_window_set_decorated(window_, cfg.decorated);
  if (cfg.transparent) {
    // An RGBA visual lets the document's transparent background show the desktop.
    if (auto* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_)))) {
      gtk_widget_set_visual(GTK_WIDGET(window_), visual);
    }
    gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(&Shell::on_window_destroy), this);
  window_ops_ = std::make_unique<platform::GtkWindowOps>(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
  if (auto occlusion = platform::WindowOcclusion::watch(window_)) {
    occlusion_ = std::move(*occlusion);
  } else if (occlusion.error().code != ErrorCode::not_supported) {
    std::fprintf(stderr, "the page will be drawn while the window is covered: %s\n",
                 occlusion.error().message.c_str());
  }
  return {};
}

// Does nothing once the window is gone, since view_ is then null.
void Shell::load_document() {
  if (view_) webkit_web_view_load_uri(view_, std::string(config::kDocumentUrl).c_str());
}

void Shell::request_exit(int code) {
  // Stored before the destroy, because the loop may end as a result and run() then reads the code.
  exit_code_ = code;
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));  // on_window_destroy ends the loop
  } else {
    gtk_main_quit();
  }
}

void Shell::on_window_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->occlusion_.reset();
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  gtk_main_quit();
}

Result<void> Shell::toggle_inspector() {
  if (!view_) return fail("web view not found");
  auto* inspector = webkit_web_view_get_inspector(view_);
  // The inspector has a web view of its own only while it is open, so this tells which way to
  // toggle.
  if (webkit_web_inspector_get_web_view(inspector)) {
    webkit_web_inspector_close(inspector);
  } else {
    webkit_web_inspector_show(inspector);
  }
  return {};
}

}  // namespace selka
