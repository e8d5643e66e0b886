// The window-mode group: `set_wipe_mode` switches the invoking window in or out of wipe mode, and
// `set_wipe_menu_mode` accompanies the wipe popup menu.

#include "commands/host_commands.hpp"

#include "window_modes/wipe_mode.hpp"

namespace selka {

void register_window_mode_commands(CommandRegistry& registry, const HostServices& services) {
  WipeState& state = *services.wipe_state;
  registry.add("set_wipe_mode", [&state](const json& args, const Invocation& from) -> Result<json> {
    auto enabled = arg_bool(args, "enabled", "set_wipe_mode");
    if (!enabled) return std::unexpected(enabled.error());
    // The command acts on the window whose page invoked it; without one there is nothing to
    // switch.
    if (from.window == nullptr) return fail("window is not available");
    if (auto done = set_wipe_mode(*from.window, state, *enabled); !done) {
      return std::unexpected(done.error());
    }
    return json(nullptr);
  });
  // The bridge calls this around the wipe popup menu; it checks its argument and changes nothing.
  registry.add("set_wipe_menu_mode", [](const json& args, const Invocation&) -> Result<json> {
    auto enabled = arg_bool(args, "enabled", "set_wipe_menu_mode");
    if (!enabled) return std::unexpected(enabled.error());
    return nullptr;
  });
}

}  // namespace selka
