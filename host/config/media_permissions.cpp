#include "config/media_permissions.hpp"

#include <string>

#include "config/app_config.hpp"

namespace selka::config {

bool is_own_origin(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == kAppOrigin;
}

bool permission_allowed(const PermissionAsk& ask) {
  return ask.kind == PermissionKind::UserMedia && ask.audio && !ask.video &&
         is_own_origin(ask.page_uri);
}

}  // namespace selka::config
