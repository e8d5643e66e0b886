// The window group: read-only queries on the invoking window, dragging and maximise toggling.
// Every other window operation is the host's own (see the window-mode group).

#include "commands/host_commands.hpp"
#include "platform/window.hpp"

namespace selka {

namespace {

// Answers a query on the invoking window, converted to JSON.
template <class Query, class ToJson>
SyncHandler on_window(Query query, ToJson to_json) {
  return [query, to_json](const json&, const Invocation& from) -> Result<json> {
    if (!from.window) return fail("window not found");
    auto value = query(*from.window);
    if (!value) return std::unexpected(value.error());
    return to_json(*value);
  };
}

SyncHandler window_action(Result<void> (platform::WindowOps::*action)()) {
  return [action](const json&, const Invocation& from) -> Result<json> {
    if (!from.window) return fail("window not found");
    if (auto r = (from.window->*action)(); !r) return std::unexpected(r.error());
    return nullptr;
  };
}

json position_json(const platform::PhysicalPosition& p) { return json{{"x", p.x}, {"y", p.y}}; }

auto same = [](const auto& v) { return json(v); };

}  // namespace

void register_window_commands(CommandRegistry& registry, const HostServices&) {
  registry.add("plugin:window|inner_size",
               on_window([](platform::WindowOps& w) { return w.inner_size(); },
                         [](const platform::PhysicalSize& s) {
                           return json{{"width", s.width}, {"height", s.height}};
                         }));
  registry.add("plugin:window|outer_position",
               on_window([](platform::WindowOps& w) { return w.outer_position(); }, position_json));
  registry.add("plugin:window|current_monitor",
               on_window([](platform::WindowOps& w) { return w.current_display(); },
                         [](const std::optional<platform::DisplayInfo>& d) -> json {
                           if (!d) return nullptr;
                           return json{{"position", {{"x", d->x}, {"y", d->y}}},
                                       {"size", {{"width", d->width}, {"height", d->height}}},
                                       {"scaleFactor", d->scale}};
                         }));
  registry.add("plugin:window|scale_factor",
               on_window([](platform::WindowOps& w) { return w.scale_factor(); }, same));
  registry.add("plugin:window|title",
               on_window([](platform::WindowOps& w) { return w.title(); }, same));
  registry.add("plugin:window|is_maximized",
               on_window([](platform::WindowOps& w) { return w.is_maximized(); }, same));
  registry.add("plugin:window|is_minimized",
               on_window([](platform::WindowOps& w) { return w.is_minimized(); }, same));
  // A window that is gone is not visible; that is an answer, not an error.
  registry.add("plugin:window|is_visible", [](const json&, const Invocation& from) -> Result<json> {
    if (!from.window) return false;
    return from.window->is_visible();
  });
  registry.add(
      "plugin:window|cursor_position",
      on_window([](platform::WindowOps& w) { return w.cursor_position(); }, position_json));
  registry.add("plugin:window|start_dragging", window_action(&platform::WindowOps::start_dragging));
  registry.add("plugin:window|toggle_maximize",
               window_action(&platform::WindowOps::toggle_maximize));
}

}  // namespace selka
