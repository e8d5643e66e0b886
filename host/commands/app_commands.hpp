#pragma once
#include <functional>

#include "commands/registry.hpp"

namespace selka {

// quit_app and set_wipe_menu_mode. `request_exit` asks the event loop to end with code 0 and
// answers false when the request could not be delivered.
void register_app_commands(CommandRegistry& registry, std::function<bool()> request_exit);

}  // namespace selka
