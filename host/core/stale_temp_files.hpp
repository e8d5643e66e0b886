#pragma once

#include <filesystem>
#include <string_view>

namespace selka {

// Removes the temporary files a write killed before its rename left in `dir`: regular files named
// `prefix` followed by exactly mkstemp's six characters. Links, folders and any other name are
// left alone, so nothing but our own leftovers can be touched.
void remove_stale_temp_files(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace selka
