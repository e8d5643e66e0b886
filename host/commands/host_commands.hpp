#pragma once
// The one place every host command is registered from.

#include "commands/host_services.hpp"
#include "commands/registry.hpp"

namespace selka {

// One declaration per group listed in groups.def.
#define SELKA_COMMAND_GROUP(group) \
  void register_##group##_commands(CommandRegistry& registry, const HostServices& services);
#include "commands/groups.def"
#undef SELKA_COMMAND_GROUP

// Registers every group. `services` and everything it points to must outlive the registry.
void register_host_commands(CommandRegistry& registry, const HostServices& services);

}  // namespace selka
