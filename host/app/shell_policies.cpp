// Navigation, new-window and permission policies of the browser view: it stays on the app's
// origin, never opens a second window, and grants the microphone and camera to its own document
// only.

#include "app/shell.hpp"

#include <cstdio>

#include "config/app_document.hpp"
#include "config/media_permissions.hpp"
#include "core/trace.hpp"
#include "core/url_rules.hpp"

namespace selka {

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // No frame of the browser view ever shows anything but the app's own documents: not a web
    // page, not a blank page, not a data: or blob: document.
    if (!uri || !config::is_app_document(uri)) {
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

// Should the view ever show another document anyway, it goes back to the app's.
void Shell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_FINISHED) trace(TraceTopic::startup, "document loaded");
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && config::is_app_document(uri)) return;
  std::fprintf(stderr, "[shell] the view left the app for %s; loading the app again\n",
               url_for_log(uri ? uri : "").c_str());
  static_cast<Shell*>(self)->load_document();
}

}  // namespace selka
