// The app information group: version, product name and identifier.

#include "commands/host_commands.hpp"
#include "config/app_config.hpp"

namespace selka {

// The handlers read neither their arguments nor the services, so a command gives the same config
// text on each call. The std::string built from the constant becomes the json text value.
void register_app_info_commands(CommandRegistry& registry, const HostServices&) {
  registry.add("plugin:app|version", [](const json&, const Invocation&) -> Result<json> {
    return std::string(config::kVersion);
  });
  registry.add("plugin:app|name", [](const json&, const Invocation&) -> Result<json> {
    return std::string(config::kProductName);
  });
  registry.add("plugin:app|identifier", [](const json&, const Invocation&) -> Result<json> {
    return std::string(config::kIdentifier);
  });
}

}  // namespace selka
