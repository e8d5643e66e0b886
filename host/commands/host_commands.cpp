#include "commands/host_commands.hpp"

namespace selka {

void register_host_commands(CommandRegistry& registry, const HostServices& services) {
#define SELKA_COMMAND_GROUP(group) register_##group##_commands(registry, services);
#include "commands/command_groups.def"
#undef SELKA_COMMAND_GROUP
}

}  // namespace selka
