#include "config/app_document.hpp"

#include "config/app_config.hpp"

namespace selka::config {

bool is_app_document(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  return uri.size() == kAppOrigin.size() || uri[kAppOrigin.size()] == '/';
}

}  // namespace selka::config
