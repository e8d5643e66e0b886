#include "platform/linux/desktop/gio_opener.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "core/url_rules.hpp"
#include "platform/linux/glib/owned.hpp"

namespace selka::platform {

Result<void> GioOpener::open(std::string_view url) {
  const std::string uri(url);
  glib::Error error;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, error.out())) {
    // GIO's message names the launcher and its path; that stays in the log, and the page gets a
    // plain answer.
    std::fprintf(stderr, "[opener] could not open %s: %s\n", url_for_log(url).c_str(),
                 error ? error->message : "no reason given");
    return fail("no application could open the link");
  }
  return {};
}

}  // namespace selka::platform
