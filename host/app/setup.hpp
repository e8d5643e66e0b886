#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event_bus.hpp"
#include "app/shell.hpp"
#include "commands/registry.hpp"
#include "core/result.hpp"

namespace selka {

class PendingAuthStorage;
class WipeState;
namespace platform {
class Menus;
class Opener;
class SecretStore;
}  // namespace platform

// The state the setup routine creates; it lives until the process ends.
struct ManagedState {
  ManagedState();
  ~ManagedState();
  std::unique_ptr<platform::SecretStore> secrets;
  std::unique_ptr<PendingAuthStorage> auth_storage;
  std::unique_ptr<WipeState> wipe_state;
  std::unique_ptr<platform::Opener> opener;
  std::unique_ptr<platform::Menus> menus;
};

struct SetupContext {
  Shell& shell;
  CommandRegistry& commands;
  EventBus& events;
  // This process's command line; the restart command starts it again.
  std::vector<std::string> argv;
  // The deep link of this start, updated by later starts' handovers.
  const std::optional<std::string>* current_deep_link;
  // Asks the event loop to end with code 0; false when the request could not be delivered.
  std::function<bool()> request_exit;
  ManagedState& state;
};

// The host setup routine, run once the main window exists: registers the URL scheme, listens
// for deep links, creates the auth storage and the window-mode state, and registers every host
// command. A failure here is a start-up failure.
Result<void> run_setup(SetupContext ctx);

}  // namespace selka
