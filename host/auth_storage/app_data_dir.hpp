#pragma once
// The per-user folder that holds the application's own data (the session file), following the
// XDG base directory rules: $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace selka {

// Reads XDG_DATA_HOME and HOME from the environment. Fails when neither yields an absolute path,
// which makes the host's start-up fail.
Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier);

// The same rule on given values (nullptr for an unset variable), for callers and tests that do
// not want to touch the environment.
Result<std::filesystem::path> app_data_dir_from(std::string_view identifier,
                                                const char* xdg_data_home, const char* home);

}  // namespace selka
