#include "platform/linux/desktop/web_painting.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace selka::platform {

bool gl_renders_in_software(const std::filesystem::path& dri_dir,
                            const char* libgl_always_software) {
  if (libgl_always_software != nullptr) {
    // Mesa's own reading of a boolean variable.
    const std::string_view value(libgl_always_software);
    if (value == "1" || value == "true" || value == "yes" || value == "y") return true;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

void choose_web_painting(const std::filesystem::path& dri_dir) {
  if (!gl_renders_in_software(dri_dir, std::getenv("LIBGL_ALWAYS_SOFTWARE"))) return;
  // Read by WebKitGTK 2.46 and later; other versions ignore it. An existing value is the user's.
  setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

}  // namespace selka::platform
