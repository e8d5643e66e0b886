// The process group: restart replaces this process with a fresh start of the same executable.

#include "commands/host_commands.hpp"
#include "platform/process.hpp"

namespace selka {

void register_process_commands(CommandRegistry& registry, const HostServices& services) {
  platform::Process& process = *services.process;
  registry.add("plugin:process|restart",
               [&process](const json&, const Invocation&) -> Result<json> {
                 if (auto r = process.restart(); !r) return std::unexpected(r.error());
                 return nullptr;
               });
}

}  // namespace selka
