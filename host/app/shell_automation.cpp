// WebKitWebDriver sessions (SELKA_AUTOMATION=1): the driver gets the main browser view.

#include "app/shell.hpp"

#include "config/app_config.hpp"

namespace selka {

// Connected only in automation mode. The name and version let the driver match its requested
// capabilities against this app. The session then asks for a view and gets the existing one, which
// create_main_window built as controlled by automation; no second view is made. After the window
// closes, view_ is null.
void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kProductName).c_str());
  const auto& v = config::kVersionNumbers;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                      static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                     return static_cast<Shell*>(s)->view_;
                   }),
                   self);
}

}  // namespace selka
