#pragma once
// Host commands that change the main window's mode.

#include "commands/registry.hpp"

namespace selka {

class WipeState;

// Registers `set_wipe_mode`. `state` must outlive the registry.
void register_window_commands(CommandRegistry& registry, WipeState& state);

}  // namespace selka
