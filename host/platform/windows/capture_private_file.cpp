// The capture settings' files on Windows (capture/private_file.hpp): the same writes as the
// session file's, whose folder below the user's profile admits only the user, the system and
// administrators.
#include <fmt/format.h>

#include "auth_storage/private_files.hpp"
#include "capture/private_file.hpp"

namespace selka::capture {

Result<void> replace_private_file(const std::filesystem::path& file, std::string_view content) {
  if (auto dirs = create_private_dirs(file.parent_path()); !dirs) {
    return fail(
        fmt::format("cannot create {}: {}", file.parent_path().string(), dirs.error().message));
  }
  return replace_file_atomically(file, content);
}

}  // namespace selka::capture
