// The application's own group: `quit_app`.

#include "commands/host_commands.hpp"

#include <cstdio>
#include <cstdlib>

namespace selka {

void register_app_commands(CommandRegistry& registry, const HostServices& services) {
  registry.add(
      "quit_app",
      [request_exit = services.request_exit](const json&, const Invocation&) -> Result<json> {
        if (!request_exit()) {
          std::fputs("quit_app: could not reach the event loop; exiting directly\n", stderr);
          std::fflush(nullptr);
          std::_Exit(0);
        }
        return nullptr;
      });
}

}  // namespace selka
