// The shell's own commands, reachable by the page only where the access rules grant them.

#include <fmt/format.h>
#include <map>
#include <memory>

#include <unistd.h>

#include "app/deep_link.hpp"
#include "app/shell.hpp"
#include "config/access_rules.hpp"
#include "config/app_config.hpp"

namespace selka {

namespace {

// One parsed entry of the page's menu. The id comes back in the activation event and the text is
// the label; both stay empty for a separator.
struct MenuItemSpec {
  std::string id;
  std::string text;
  bool separator = false;
};

// All or nothing: one bad entry rejects the whole list before any widget exists. For example, an
// object with id "copy" and text "Copy" followed by {"separator": true} gives two specs. An empty
// array is valid and gives an empty menu.
Result<std::vector<MenuItemSpec>> parse_menu_items(const json& args) {
  auto it = args.find("items");
  if (it == args.end() || !it->is_array()) {
    return fail(invalid_argument_message("items", "plugin:menu|new", "expected an array"));
  }
  std::vector<MenuItemSpec> items;
  for (const auto& item : *it) {
    // is_object comes first because value() throws on anything else. A true separator wins over
    // any id or text in the same entry.
    if (item.is_object() && item.value("separator", false)) {
      items.push_back({"", "", true});
      continue;
    }
    // The contains checks guard the const operator[], which must not be used with a missing key.
    if (!item.is_object() || !item.contains("id") || !item["id"].is_string() ||
        !item.contains("text") || !item["text"].is_string()) {
      return fail("menu item needs a string id and text");
    }
    items.push_back({item["id"].get<std::string>(), item["text"].get<std::string>(), false});
  }
  return items;
}

// A built menu waiting to be shown. The popup's responder is answered when the menu closes,
// after the chosen item's event has been emitted.
struct PendingMenu {
  // The key in the map of waiting menus, and the number the page passes back as rid.
  std::int64_t id;
  GtkWidget* menu;
  Responder on_closed;
};

// What one item needs to report its choice. Each is owned by its item's signal closure and freed
// with it.
struct MenuActivation {
  EventBus* events;
  json payload;
};

// Sends the payload prepared when the menu was built, for example {"menu": 3, "id": "copy"}.
void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuActivation*>(data);
  a->events->emit("menu://activate", a->payload);
}

void free_menu_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

// Deletes only the closure's shared_ptr; the PendingMenu itself goes when its last holder does.
void free_menu_holder(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<PendingMenu>*>(data);
}

// Answers the popup at most once. The responder is moved out and the field cleared before the
// call, so a repeated close finds nothing left to answer.
gboolean answer_menu_closed(gpointer data) {
  auto* m = static_cast<std::shared_ptr<PendingMenu>*>(data);
  if ((*m)->on_closed) {
    auto respond = std::move((*m)->on_closed);
    (*m)->on_closed = nullptr;
    respond(json(nullptr));
  }
  return G_SOURCE_REMOVE;
}

// Runs when the idle source is removed, after the answer. It drops the menu reference taken in
// plugin:menu|new, so the widget outlives the activate signal of the chosen item.
void release_menu(gpointer data) {
  auto* m = static_cast<std::shared_ptr<PendingMenu>*>(data);
  g_object_unref((*m)->menu);
  delete m;
}

// An item's activate signal follows the menu's deactivate; answer the popup once it has run.
void on_menu_deactivate(GtkMenuShell*, gpointer data) {
  // The signal closure may be freed before the idle runs, so the idle gets a shared_ptr of its
  // own.
  auto* keep = new std::shared_ptr<PendingMenu>(*static_cast<std::shared_ptr<PendingMenu>*>(data));
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, answer_menu_closed, keep, release_menu);
}

}  // namespace

// The handlers capture this and the deep-link pointer, so both must stay valid for as long as the
// registry can invoke the commands. Bad arguments come back as failed results that name the
// command.
void Shell::register_shell_commands(const std::optional<std::string>* current_deep_link) {
  // Events.
  commands_.add("plugin:event|listen", [this](const json& args, const Invocation&) -> Result<json> {
    auto event = arg_string(args, "event", "plugin:event|listen");
    if (!event) return std::unexpected(event.error());
    auto handler = arg_number(args, "handler", "plugin:event|listen");
    if (!handler) return std::unexpected(handler.error());
    // The page's handler number doubles as the listener's id: handler 7 is answered with 7, and
    // unlisten later passes 7 back as eventId.
    events_.listen_page(*event, static_cast<std::int64_t>(*handler));
    return static_cast<std::int64_t>(*handler);
  });
  commands_.add("plugin:event|unlisten", [this](const json& args, const Invocation&) -> Result<json> {
    auto event = arg_string(args, "event", "plugin:event|unlisten");
    if (!event) return std::unexpected(event.error());
    auto id = arg_number(args, "eventId", "plugin:event|unlisten");
    if (!id) return std::unexpected(id.error());
    events_.unlisten_page(*event, static_cast<std::int64_t>(*id));
    return nullptr;
  });
  // Serves both emit and emit_to. A missing payload is sent as null; the contains test is needed
  // because args is const and has no such key to index.
  auto emit = [this](const json& args, const Invocation&) -> Result<json> {
    auto event = arg_string(args, "event", "plugin:event|emit");
    if (!event) return std::unexpected(event.error());
    events_.emit(*event, args.contains("payload") ? args["payload"] : json(nullptr));
    return nullptr;
  };
  commands_.add("plugin:event|emit", emit);
  commands_.add("plugin:event|emit_to", emit);

  // App information.
  commands_.add("plugin:app|version", [](const json&, const Invocation&) -> Result<json> {
    return std::string(config::kVersion);
  });
  commands_.add("plugin:app|name", [](const json&, const Invocation&) -> Result<json> {
    return std::string(config::kProductName);
  });
  commands_.add("plugin:app|identifier", [](const json&, const Invocation&) -> Result<json> {
    return std::string(config::kIdentifier);
  });

  // URL opener: the desktop's default handler, for web, mail and phone links only.
  commands_.add("plugin:opener|open_url", [](const json& args, const Invocation&) -> Result<json> {
    auto url = arg_string(args, "url", "plugin:opener|open_url");
    if (!url) return std::unexpected(url.error());
    auto scheme = url_scheme(*url);
    if (!scheme) return fail(fmt::format("not a URL: {}", *url));
    // The scheme is checked before the URL is handed to GIO, so one that is not allowed never
    // starts a desktop handler.
    if (!config::opener_scheme_allowed(*scheme)) {
      return fail(fmt::format("opening {}: URLs are not allowed", *scheme));
    }
    g_autoptr(GError) error = nullptr;
    if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
      return fail(error ? error->message : "cannot open the URL");
    }
    return nullptr;
  });

  // Deep links: the link this process was started with, if any.
  commands_.add("plugin:deep-link|get_current",
                [current_deep_link](const json&, const Invocation&) -> Result<json> {
                  // Read through the pointer on each call, so a link stored after registration is
                  // seen too. The answer is a one-element array, or null when there is no link.
                  if (current_deep_link && *current_deep_link) {
                    return json::array({**current_deep_link});
                  }
                  return nullptr;
                });

  // Menus.
  auto menus = std::make_shared<std::map<std::int64_t, std::shared_ptr<PendingMenu>>>();
  // The map is shared between this command and popup, and the shared_ptr keeps it alive after
  // registration returns. A menu waits in it from creation until its popup is requested.
  commands_.add("plugin:menu|new", [this, menus](const json& args, const Invocation&) -> Result<json> {
    auto items = parse_menu_items(args);
    if (!items) return std::unexpected(items.error());
    auto pending = std::make_shared<PendingMenu>();
    pending->id = next_menu_id_++;
    pending->menu = gtk_menu_new();
    // A new menu starts with a floating reference; sinking it makes this code an owner, until
    // release_menu lets go.
    g_object_ref_sink(pending->menu);
    for (const auto& spec : *items) {
      GtkWidget* item = spec.separator ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(spec.text.c_str());
      // Separators get no handler. Every other item gets its own activation data, which the
      // closure frees along with the item.
      if (!spec.separator) {
        auto* ctx = new MenuActivation{&events_, json{{"menu", pending->id}, {"id", spec.id}}};
        g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item_activate), ctx,
                              free_menu_activation, GConnectFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(pending->menu), item);
    }
    // For a GtkMenu this shows the items but not the menu itself, which is why popup can later
    // test the menu's visibility to learn whether it opened.
    gtk_widget_show_all(pending->menu);
    (*menus)[pending->id] = pending;
    return pending->id;
  });
  // Asynchronous because the answer waits for the menu to close. Each early exit answers with an
  // error at once.
  commands_.add_async("plugin:menu|popup", [this, menus](const json& args, const Invocation&,
                                                         Responder respond) {
    auto rid = arg_number(args, "rid", "plugin:menu|popup");
    if (!rid) return respond(std::unexpected(rid.error()));
    auto it = menus->find(static_cast<std::int64_t>(*rid));
    if (it == menus->end()) return respond(fail("menu not found"));
    // The local copy keeps the entry alive past the erase. A menu can be popped up once: a second
    // call with the same rid gets "menu not found".
    auto pending = it->second;
    menus->erase(it);
    if (!window_) return respond(fail("the main window is not available"));
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return respond(fail("no pointer device to show the menu at"));
    int x = 0;
    int y = 0;
    // The position is relative to the main window, the same coordinates the rectangle below is
    // measured in.
    gdk_window_get_device_position(gdk_window, pointer, &x, &y, nullptr);

    // Stored before the menu is shown, so a close that comes during the popup call already finds
    // whom to answer.
    pending->on_closed = respond;
    g_signal_connect_data(pending->menu, "deactivate", G_CALLBACK(on_menu_deactivate),
                          new std::shared_ptr<PendingMenu>(pending), free_menu_holder,
                          GConnectFlags{});

    // GTK needs a trigger event to grab the pointer; make one at the pointer position.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.x = x;
    trigger->button.y = y;
    // Button 3 is the secondary button, so the event looks like the click that usually opens a
    // context menu.
    trigger->button.button = 3;
    gdk_event_set_device(trigger, pointer);
    gtk_menu_attach_to_widget(GTK_MENU(pending->menu), GTK_WIDGET(window_), nullptr);
    // A one-pixel anchor with north-west on both sides puts the menu's top left corner at the
    // pointer: at (120, 80) it opens from there, unless GTK shifts it to fit the screen.
    GdkRectangle rect{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(pending->menu), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    // If GTK could not open the menu, no deactivate signal will follow, so the page is answered
    // here. Clearing on_closed keeps a late signal from answering again.
    if (!gtk_widget_get_visible(pending->menu)) {
      if (pending->on_closed) {
        auto r = std::move(pending->on_closed);
        pending->on_closed = nullptr;
        r(fail("the popup menu could not be shown"));
      }
    }
  });

  // Windows: read-only queries, dragging and maximise toggling.
  commands_.add("plugin:window|inner_size", [](const json&, const Invocation& from) -> Result<json> {
    if (!from.window) return fail("window not found");
    auto s = from.window->inner_size();
    if (!s) return std::unexpected(s.error());
    return json{{"width", s->width}, {"height", s->height}};
  });
  commands_.add("plugin:window|outer_position", [](const json&, const Invocation& from) -> Result<json> {
    if (!from.window) return fail("window not found");
    auto p = from.window->outer_position();
    if (!p) return std::unexpected(p.error());
    return json{{"x", p->x}, {"y", p->y}};
  });
  commands_.add("plugin:window|current_monitor", [](const json&, const Invocation& from) -> Result<json> {
    if (!from.window) return fail("window not found");
    auto d = from.window->current_display();
    // Two levels: a failed query is an error, while a successful one that finds no display answers
    // null.
    if (!d) return std::unexpected(d.error());
    if (!*d) return nullptr;
    return json{{"position", {{"x", (*d)->x}, {"y", (*d)->y}}},
                {"size", {{"width", (*d)->width}, {"height", (*d)->height}}},
                {"scaleFactor", (*d)->scale}};
  });
  commands_.add("plugin:window|scale_factor", [this](const json&, const Invocation&) -> Result<json> {
    if (!window_) return fail("window not found");
    return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  });
  commands_.add("plugin:window|title", [this](const json&, const Invocation&) -> Result<json> {
    if (!window_) return fail("window not found");
    // GTK returns null when no title was set, and a std::string cannot be built from null.
    const char* t = gtk_window_get_title(window_);
    return std::string(t ? t : "");
  });
  // Builds one handler per state flag; the flag is captured by value because the parameter is gone
  // when the command runs. With a maximised and focused window the state is 4 | 128 = 132: masked
  // with 4 it is non-zero, so is_maximized is true, and masked with 2 it is 0, so is_minimized is
  // false. An unrealised window answers false.
  auto state_query = [this](GdkWindowState flag) {
    return [this, flag](const json&, const Invocation&) -> Result<json> {
      if (!window_) return fail("window not found");
      GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(window_));
      return w && (gdk_window_get_state(w) & flag) != 0;
    };
  };
  commands_.add("plugin:window|is_maximized", state_query(GDK_WINDOW_STATE_MAXIMIZED));
  commands_.add("plugin:window|is_minimized", state_query(GDK_WINDOW_STATE_ICONIFIED));
  // A window that is gone answers false here instead of an error.
  commands_.add("plugin:window|is_visible", [this](const json&, const Invocation&) -> Result<json> {
    return window_ && gtk_widget_get_visible(GTK_WIDGET(window_));
  });
  commands_.add("plugin:window|cursor_position", [this](const json&, const Invocation&) -> Result<json> {
    if (!window_) return fail("window not found");
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // GDK reports logical pixels on the whole screen; multiplying by the scale gives device
    // pixels, so (100, 50) at scale 2 becomes (200, 100).
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    return json{{"x", x * scale}, {"y", y * scale}};
  });
  commands_.add("plugin:window|start_dragging", [](const json&, const Invocation& from) -> Result<json> {
    if (!from.window) return fail("window not found");
    auto r = from.window->start_dragging();
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
  commands_.add("plugin:window|toggle_maximize", [](const json&, const Invocation& from) -> Result<json> {
    if (!from.window) return fail("window not found");
    auto r = from.window->toggle_maximize();
    if (!r) return std::unexpected(r.error());
    return nullptr;
  });
  commands_.add("plugin:webview|internal_toggle_devtools", [this](const json&, const Invocation&) -> Result<json> {
    if (!view_) return fail("web view not found");
    auto* inspector = webkit_web_view_get_inspector(view_);
    // The inspector's web view exists only while it is open, so the command closes an open
    // inspector and shows a closed one.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return nullptr;
  });
}

}  // namespace selka
