// The deep-link group: the link this process was started with, if any.

#include "commands/host_commands.hpp"

namespace selka {

void register_deep_link_commands(CommandRegistry& registry, const HostServices& services) {
  registry.add(
      "plugin:deep-link|get_current",
      [current = services.current_deep_link](const json&, const Invocation&) -> Result<json> {
        if (current && *current) return json::array({**current});
        return nullptr;
      });
}

}  // namespace selka
