#include "auth_storage/app_data_dir.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace selka {

namespace {

bool usable(const char* value) {
  // Relative values are invalid by the base directory rules and must be ignored, or the data
  // would follow the working directory around.
  return value != nullptr && value[0] == '/';
}

}  // namespace

Result<std::filesystem::path> app_data_dir_from(std::string_view identifier,
                                                const char* xdg_data_home, const char* home) {
  // The identifier names one folder; anything that would climb out of the data folder or
  // collapse into it is a build misconfiguration.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos) {
    return fail(fmt::format("invalid application identifier \"{}\"", identifier));
  }
  std::filesystem::path base;
  if (usable(xdg_data_home)) {
    base = xdg_data_home;
  } else if (usable(home)) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return fail(
        "could not find the application data folder: neither XDG_DATA_HOME nor HOME is an "
        "absolute path");
  }
  return base.lexically_normal() / identifier;
}

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  return app_data_dir_from(identifier, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

}  // namespace selka
