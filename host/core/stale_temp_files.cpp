#include "core/stale_temp_files.hpp"

#include <string>
#include <system_error>

namespace selka {

void remove_stale_temp_files(const std::filesystem::path& dir, std::string_view prefix) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    std::filesystem::remove(it->path(), type_ec);
  }
}

}  // namespace selka
