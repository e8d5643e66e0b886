#pragma once
// Writing the session file: its folder, made readable by the user only, and a replacement of the
// file's content that a crash cannot leave half done. One implementation per system: POSIX calls
// on Linux (private_files_posix.cpp), Win32 on Windows (platform/windows/private_files.cpp).

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace selka {

// Creates the folder and any missing parents, for the user only. Existing folders are kept as
// they are.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Replaces the file's content as one step: the text goes to a new file ".<name>.XXXXXX" beside
// it, reaches the disk, and only then takes the file's name. A crash or power loss at any point
// leaves either the old or the new file, never an empty or half-written one; a temporary file
// left by a killed write has exactly that name form (see core/stale_temp_files.hpp).
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace selka
