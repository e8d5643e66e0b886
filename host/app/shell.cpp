#include "app/shell.hpp"

#include <atomic>
#include <cstdio>
#include <fmt/format.h>
#include <iostream>

#include "app/ipc_runtime_js.hpp"
#include "config/access_rules.hpp"
#include "config/app_config.hpp"
#include "config/media_permissions.hpp"
#include "config/mime.hpp"
#include "platform/linux/gtk_window.hpp"

namespace selka {

namespace {

std::string envelope(const Result<json>& result) {
  json out = result ? json{{"ok", true}, {"value", *result}}
                    : json{{"ok", false}, {"error", result.error().message}};
  return out.dump(-1, ' ', true, json::error_handler_t::replace);
}

bool is_app_uri(std::string_view uri) {
  const std::string prefix = std::string(config::kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == config::kAppOrigin;
}

// A reply to the page that may be finished from any thread, exactly once.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> done{false};

  void finish_on_main(std::string text) {
    auto* job = new std::pair<PendingReply*, std::string>(this, std::move(text));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<std::pair<PendingReply*, std::string>*>(data);
          JSCValue* value = jsc_value_new_string(j->first->context, j->second.c_str());
          webkit_script_message_reply_return_value(j->first->reply, value);
          g_object_unref(value);
          return G_SOURCE_REMOVE;
        },
        job,
        [](gpointer data) {
          auto* j = static_cast<std::pair<PendingReply*, std::string>*>(data);
          webkit_script_message_reply_unref(j->first->reply);
          g_object_unref(j->first->context);
          delete j->first;
          delete j;
        });
  }
};

}  // namespace

Shell::Shell(config::AssetTable assets, CommandRegistry& commands, EventBus& events,
             ShellOptions options)
    : assets_(assets), commands_(commands), events_(events), options_(options) {
  events_.set_page_sink([this](std::string_view event, std::int64_t id, const json& payload) {
    deliver_to_page(event, id, payload);
  });
}

Shell::~Shell() {
  events_.set_page_sink(nullptr);
  if (context_) g_object_unref(context_);
}

Result<void> Shell::create_main_window() {
  context_ = webkit_web_context_new();
  const std::string scheme(config::kAssetScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &Shell::on_asset_request, this,
                                         nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&Shell::on_automation_started),
                     this);
  }

  auto* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "selka",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::selka",
                   G_CALLBACK(&Shell::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "selkaLog");
  g_signal_connect(content, "script-message-received::selkaLog",
                   G_CALLBACK(&Shell::on_log_message), this);
  auto* script = webkit_user_script_new(
      kIpcRuntimeJs, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (options_.automation) {
    auto* mark = webkit_user_script_new(
        "Object.defineProperty(window, '__SELKA_AUTOMATION__', {value: true});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(content, mark);
    webkit_user_script_unref(mark);
  }

  auto* settings = webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "enable-webaudio", TRUE, "enable-webgl", TRUE,
      "media-playback-requires-user-gesture", FALSE, "enable-developer-extras", TRUE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, "enable-mock-capture-devices", g_getenv("SELKA_MOCK_CAPTURE") != nullptr, nullptr);

  // Answers to a spoken utterance play with no key press or click before them; WebKitGTK's
  // default policy would refuse their sound.
  g_autoptr(WebKitWebsitePolicies) policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                       "user-content-manager", content, "settings", settings,
                                       "website-policies", policies,
                                       "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);

  GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &transparent);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(&Shell::on_permission_request), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Shell::on_create), this);
  if (g_getenv("SELKA_TRACE_STARTUP")) {
    // Debug switch for the start-up benchmark: when the document has loaded, print the wall
    // clock so the caller can subtract the moment it ran exec.
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                       if (event != WEBKIT_LOAD_FINISHED) return;
                       std::fprintf(stderr, "[startup] document loaded at %.3f\n",
                                    static_cast<double>(g_get_real_time()) / 1000.0);
                     }),
                     nullptr);
  }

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
  return {};
}

void Shell::load_document() {
  if (view_) webkit_web_view_load_uri(view_, std::string(config::kDocumentUrl).c_str());
}

void Shell::request_exit(int code) {
  exit_code_ = code;
  if (window_) {
    gtk_widget_destroy(GTK_WIDGET(window_));  // on_window_destroy ends the loop
  } else {
    gtk_main_quit();
  }
}

void Shell::on_window_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  gtk_main_quit();
}

void Shell::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // Only the app's own host is served; the path is looked up in the table, never on disk.
  g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE,
                                     nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  const config::PackedAsset* asset = nullptr;
  if (host && std::string_view(host) == "app") {
    asset = shell->assets_.find(config::normalize_asset_path(g_uri_get_path(uri)));
  }
  auto respond = [&](int status, std::string_view type, GBytes* body) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    auto* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  };
  if (!asset) {
    static constexpr char kNotFound[] = "Not Found";
    g_autoptr(GBytes) body = g_bytes_new_static(kNotFound, sizeof kNotFound - 1);
    respond(404, "text/plain; charset=utf-8", body);
    return;
  }
  auto bytes = config::AssetTable::decompress(*asset);
  if (!bytes) {
    std::string msg = bytes.error().message;
    g_autoptr(GBytes) body = g_bytes_new(msg.data(), msg.size());
    respond(500, "text/plain; charset=utf-8", body);
    return;
  }
  auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
  g_autoptr(GBytes) body = g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  respond(200, config::content_type_for(asset->path), body);
}

void Shell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                              WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  g_autofree char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  shell->handle_invoke(text ? text : "", reply, jsc_value_get_context(value));
}

void Shell::handle_invoke(const std::string& text, WebKitScriptMessageReply* reply,
                          JSCContext* ctx) {
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(ctx))};
  Responder respond = [pending](Result<json> result) {
    if (pending->done.exchange(true)) return;
    pending->finish_on_main(envelope(result));
  };

  json request = json::parse(text, nullptr, false);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    respond(fail("malformed command request"));
    return;
  }
  const auto cmd = request["cmd"].get<std::string>();
  const json args = request.contains("args") ? request["args"] : json::object();
  if (config::is_shell_command(cmd) && !config::shell_command_allowed(cmd)) {
    respond(fail(fmt::format("{} not allowed. Command not found or not permitted", cmd)));
    return;
  }
  commands_.dispatch(cmd, args, Invocation{main_window_ops()}, respond);
}

void Shell::on_log_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                           gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  json msg = json::parse(text, nullptr, false);
  if (!msg.is_object() || !msg.contains("text") || !msg["text"].is_string()) return;
  std::string line = msg["text"].get<std::string>();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void Shell::deliver_to_page(std::string_view event, std::int64_t id, const json& payload) {
  if (!view_) return;
  // The message is JSON, which is a JavaScript expression; it is never spliced as text.
  json message = {{"event", event}, {"id", id}, {"payload", payload}};
  const std::string script = "window.__SELKA_IPC__&&window.__SELKA_IPC__.__dispatch(" +
                             message.dump(-1, ' ', true, json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // The browser view never leaves the app's origin.
    if (!uri || !(is_app_uri(uri) || std::string_view(uri) == "about:blank")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean Shell::on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                      gpointer) {
  const char* uri = webkit_web_view_get_uri(view);
  config::PermissionAsk ask{.page_uri = uri ? uri : ""};
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    ask.kind = config::PermissionKind::UserMedia;
    ask.audio = webkit_user_media_permission_is_for_audio_device(media);
    ask.video = webkit_user_media_permission_is_for_video_device(media) ||
                webkit_user_media_permission_is_for_display_device(media);
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    ask.kind = config::PermissionKind::DeviceInfo;
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    ask.kind = config::PermissionKind::Geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    ask.kind = config::PermissionKind::Notification;
  } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    ask.kind = config::PermissionKind::PointerLock;
  } else if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    ask.kind = config::PermissionKind::Clipboard;
  }
  if (config::permission_allowed(ask)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window, ever
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  webkit_application_info_set_version(info, 0, 1, 2);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                     return static_cast<Shell*>(s)->view_;
                   }),
                   self);
}

}  // namespace selka
