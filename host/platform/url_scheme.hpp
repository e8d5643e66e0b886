#pragma once
// Registration of the deep-link scheme with the desktop, so that opening a link of the scheme
// starts this executable. The Linux registration (a desktop entry and the user's mimeapps.list)
// is platform/linux/desktop/url_scheme.hpp.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace selka::platform {

// Makes `exe` the current user's handler for `scheme` URLs.
Result<void> register_url_scheme_for_user(std::string_view identifier,
                                          std::string_view product_name, std::string_view scheme,
                                          const std::filesystem::path& exe);

}  // namespace selka::platform
