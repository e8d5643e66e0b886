// Navigation, new-window and permission policies of the browser view: it stays on the app's
// origin, never opens a second window, and grants the microphone and camera to its own document
// only.

#include "app/shell.hpp"

#include "config/app_config.hpp"

namespace selka {

namespace {

bool is_app_uri(std::string_view uri) {
  const std::string prefix = std::string(config::kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == config::kAppOrigin;
}

}  // namespace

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
  const bool own_origin = uri && is_app_uri(uri);
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && own_origin) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no second window, ever
}

}  // namespace selka
