#pragma once
// The list of apps kept out of pictures, as this computer keeps it: one small JSON file in the
// app's data folder, {"version":1,"apps":[...]}, readable by the user only and replaced whole.
// The host holds it because the host is what masks the pictures: every capture, from whichever
// caller, sees the same list without the page having to pass it along.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace selka::capture {

inline constexpr std::string_view kExcludedAppsFile = "excluded-apps.json";

// The file's content for a list, and the list in a file's content. Parsing fails with a message
// for anything but a version-1 record whose apps are a clean list (see clean_app_list).
std::string serialize_excluded_apps(const std::vector<std::string>& apps);
Result<std::vector<std::string>> parse_excluded_apps(std::string_view text);

// The list in memory, loaded from its file once and written through on every change. Safe to
// use from any thread: captures read it on their workers while the page changes it.
class ExcludedApps {
 public:
  // Loads the file. A missing file is an empty list. A file that cannot be read or parsed is
  // left as it is (nothing overwrites it until the user saves a new list), the list starts
  // empty and load_error() says why.
  explicit ExcludedApps(std::filesystem::path file);

  std::vector<std::string> list() const;
  // Cleans the list, writes it, and only then takes it into use. On failure the file and the
  // list in use stay as they were.
  Result<std::vector<std::string>> replace(const std::vector<std::string>& apps);
  std::optional<std::string> load_error() const;

 private:
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::vector<std::string> apps_;
  std::optional<std::string> load_error_;
};

}  // namespace selka::capture
