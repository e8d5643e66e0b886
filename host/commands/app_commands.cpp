// The application's own group: `quit_app` and `set_wipe_menu_mode`.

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
  // The bridge calls this around the wipe popup menu; it checks its argument and changes nothing.
  registry.add("set_wipe_menu_mode", [](const json& args, const Invocation&) -> Result<json> {
    auto enabled = arg_bool(args, "enabled", "set_wipe_menu_mode");
    if (!enabled) return std::unexpected(enabled.error());
    return nullptr;
  });
}

}  // namespace selka
