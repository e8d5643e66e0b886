#pragma once
#include <string>

#include "app/event_bus.hpp"
#include "app/shell.hpp"
#include "commands/registry.hpp"
#include "core/result.hpp"

namespace selka {

struct SetupContext {
  Shell& shell;
  CommandRegistry& commands;
  EventBus& events;
  std::string program;
};

// The host setup routine, run once the main window exists: registers the URL scheme, listens
// for deep links, creates the auth storage and the window-mode state and registers their
// commands. A failure here is a start-up failure.
Result<void> run_setup(SetupContext ctx);

}  // namespace selka
