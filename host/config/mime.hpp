#pragma once
#include <string_view>

namespace selka::config {

// Content type for a packed file path, by extension. Unknown types are served as bytes.
std::string_view content_type_for(std::string_view path);

}  // namespace selka::config
