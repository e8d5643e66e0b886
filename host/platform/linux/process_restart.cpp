#include "platform/linux/process_restart.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdio>

namespace selka::platform {

Result<void> ExecProcess::restart() {
  // From an idle callback, so the command's reply is on its way before the image is replaced.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* args = static_cast<std::vector<std::string>*>(data);
        std::vector<char*> cargs;
        cargs.push_back((*args)[0].data());
        cargs.push_back(nullptr);
        ::execv("/proc/self/exe", cargs.data());
        std::fprintf(stderr, "restart failed\n");
        return G_SOURCE_REMOVE;
      },
      new std::vector<std::string>(argv_),
      +[](gpointer d) { delete static_cast<std::vector<std::string>*>(d); });
  return {};
}

}  // namespace selka::platform
