#include "platform/linux/gio_opener.hpp"

#include <gio/gio.h>

#include <string>

namespace selka::platform {

Result<void> GioOpener::open(std::string_view url) {
  const std::string uri(url);
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    return fail(error ? error->message : "cannot open the URL");
  }
  return {};
}

}  // namespace selka::platform
