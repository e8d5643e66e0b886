#pragma once
// Small files only this user may read, replaced whole: the screen-cast consent and the list of
// apps kept out of pictures.

#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace selka::capture {

// Writes `content` beside `file`, created 0600 from the start, flushes it to disk and renames it
// over `file`, so a crash leaves the old content or the new, never a torn file. Creates the
// folder when needed. Fails with a message naming the file.
Result<void> replace_private_file(const std::filesystem::path& file, std::string_view content);

}  // namespace selka::capture
