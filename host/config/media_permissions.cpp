#include "config/media_permissions.hpp"

#include "config/app_document.hpp"

namespace selka::config {

bool permission_allowed(const PermissionAsk& ask) {
  return ask.kind == PermissionKind::UserMedia && ask.audio && !ask.video &&
         is_app_document(ask.page_uri);
}

}  // namespace selka::config
