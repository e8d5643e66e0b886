#pragma once
// Per-user registration of the deep-link scheme: a desktop entry that names this executable,
// made the default handler for x-scheme-handler/<scheme>.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/url_scheme.hpp"

namespace selka::platform {

struct XdgDirs {
  std::filesystem::path data_home;    // $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
};

Result<XdgDirs> xdg_dirs();

// The Exec value for `exe`, quoted as desktop entries require.
std::string desktop_exec_line(const std::filesystem::path& exe);

// Returns `mimeapps` with `mime_type` mapped to `desktop_id` under [Default Applications] and
// listed under [Added Associations]; everything else in the file is kept.
std::string update_mimeapps(std::string_view mimeapps, std::string_view mime_type,
                            std::string_view desktop_id);

Result<void> register_url_scheme(const XdgDirs& dirs, std::string_view identifier,
                                 std::string_view product_name, std::string_view scheme,
                                 const std::filesystem::path& exe);

}  // namespace selka::platform
