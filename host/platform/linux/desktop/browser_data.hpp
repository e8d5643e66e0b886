#pragma once
// Where the browser view keeps its data (local storage, IndexedDB, …) and its cache: folders named
// by the application identifier, so that renaming or wrapping the executable keeps them.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace selka::platform {

struct BrowserDataDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>, with the base directory rules'
// fallbacks under $HOME. Relative values are ignored, as those rules say.
Result<BrowserDataDirs> browser_data_dirs_from(std::string_view identifier,
                                               const char* xdg_data_home,
                                               const char* xdg_cache_home, const char* home);

// Moves what an older build kept in `old_dir` (named after the executable) into `new_dir`, once:
// every entry the new folder does not have yet is moved over, entries both hold stay where they
// are (nothing is overwritten or deleted), and the old folder is removed when that leaves it
// empty. Nothing to do when `old_dir` does not exist or is `new_dir` itself.
Result<void> adopt_old_browser_data(const std::filesystem::path& old_dir,
                                    const std::filesystem::path& new_dir);

}  // namespace selka::platform
