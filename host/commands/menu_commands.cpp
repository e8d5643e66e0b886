// The menu group: the page builds a popup menu, then shows it at the pointer. Choosing an item
// emits menu://activate with the menu's and the item's id; the popup answers once the menu has
// closed.

#include "commands/host_commands.hpp"
#include "core/event_bus.hpp"
#include "platform/menus.hpp"

namespace selka {

namespace {

Result<std::vector<platform::MenuItem>> parse_menu_items(const json& args) {
  auto it = args.find("items");
  if (it == args.end() || !it->is_array()) {
    return fail(invalid_argument_message("items", "plugin:menu|new", "expected an array"));
  }
  std::vector<platform::MenuItem> items;
  for (const auto& item : *it) {
    if (item.is_object() && item.value("separator", false)) {
      items.push_back({"", "", true});
      continue;
    }
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string() ||
        !item.contains("text") || !item["text"].is_string()) {
      return fail("menu item needs a string id and text");
    }
    items.push_back({item["id"].get<std::string>(), item["text"].get<std::string>(), false});
  }
  return items;
}

}  // namespace

void register_menu_commands(CommandRegistry& registry, const HostServices& services) {
  platform::Menus& menus = *services.menus;
  EventBus& events = *services.events;
  registry.add(
      "plugin:menu|new", [&menus, &events](const json& args, const Invocation&) -> Result<json> {
        auto items = parse_menu_items(args);
        if (!items) return std::unexpected(items.error());
        auto id = menus.create(*items, [&events](std::int64_t menu, const std::string& item) {
          events.emit("menu://activate", json{{"menu", menu}, {"id", item}});
        });
        if (!id) return std::unexpected(id.error());
        return *id;
      });
  registry.add_async("plugin:menu|popup",
                     [&menus](const json& args, const Invocation&, Responder respond) {
                       auto rid = arg_number(args, "rid", "plugin:menu|popup");
                       if (!rid) return respond(std::unexpected(rid.error()));
                       menus.popup(static_cast<std::int64_t>(*rid), [respond](Result<void> closed) {
                         if (!closed) return respond(std::unexpected(closed.error()));
                         respond(json(nullptr));
                       });
                     });
}

}  // namespace selka
