#pragma once
#include <memory>
#include <string>

#include "app/event_bus.hpp"
#include "app/shell.hpp"
#include "commands/registry.hpp"
#include "core/result.hpp"

namespace selka {

class PendingAuthStorage;
class WipeState;
namespace platform {
class SecretStore;
}

// The state the setup routine creates; it lives until the process ends.
struct ManagedState {
  ManagedState();
  ~ManagedState();
  std::unique_ptr<platform::SecretStore> secrets;
  std::unique_ptr<PendingAuthStorage> auth_storage;
  std::unique_ptr<WipeState> wipe_state;
};

struct SetupContext {
  Shell& shell;
  CommandRegistry& commands;
  EventBus& events;
  std::string program;
  ManagedState& state;
};

// The host setup routine, run once the main window exists: registers the URL scheme, listens
// for deep links, creates the auth storage and the window-mode state and registers their
// commands. A failure here is a start-up failure.
Result<void> run_setup(SetupContext ctx);

}  // namespace selka
