// The event group: the page's listeners on the host's event bus, and events the page emits.

#include <fmt/format.h>

#include "commands/host_commands.hpp"
#include "core/event_bus.hpp"

namespace selka {

void register_event_commands(CommandRegistry& registry, const HostServices& services) {
  EventBus& events = *services.events;
  registry.add("plugin:event|listen",
               [&events](const json& args, const Invocation&) -> Result<json> {
                 auto event = arg_string(args, "event", "plugin:event|listen");
                 if (!event) return std::unexpected(event.error());
                 auto handler = arg_number(args, "handler", "plugin:event|listen");
                 if (!handler) return std::unexpected(handler.error());
                 events.listen_page(*event, static_cast<std::int64_t>(*handler));
                 return static_cast<std::int64_t>(*handler);
               });
  registry.add("plugin:event|unlisten",
               [&events](const json& args, const Invocation&) -> Result<json> {
                 auto event = arg_string(args, "event", "plugin:event|unlisten");
                 if (!event) return std::unexpected(event.error());
                 auto id = arg_number(args, "eventId", "plugin:event|unlisten");
                 if (!id) return std::unexpected(id.error());
                 events.unlisten_page(*event, static_cast<std::int64_t>(*id));
                 return nullptr;
               });
  auto emit = [&events](const json& args, const Invocation&) -> Result<json> {
    auto event = arg_string(args, "event", "plugin:event|emit");
    if (!event) return std::unexpected(event.error());
    // The host's own events are named `<area>://<name>` (deep-link://new-url, menu://activate,
    // updater://download); the page may raise events of its own, never one the host's listeners
    // or the page's would take for the host's.
    if (event->find("://") != std::string::npos) {
      return fail(fmt::format("event {} is raised by the host only", *event));
    }
    events.emit(*event, args.contains("payload") ? args["payload"] : json(nullptr));
    return nullptr;
  };
  registry.add("plugin:event|emit", emit);
  registry.add("plugin:event|emit_to", emit);
}

}  // namespace selka
