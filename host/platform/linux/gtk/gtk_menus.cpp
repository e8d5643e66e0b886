#include "platform/linux/gtk/gtk_menus.hpp"

#include "platform/linux/glib/owned.hpp"

namespace selka::platform {

// A built menu waiting to be shown. `on_closed` is answered when the menu closes, after the
// chosen item's activation has been reported. The menu's deactivate handler holds the entry in
// turn, so the menu is let go explicitly once it has closed.
struct GtkMenus::Pending {
  std::int64_t id = 0;
  glib::Object<GtkWidget> menu;
  OnClosed on_closed;
};

namespace {

using PendingMenu = GtkMenus::Pending;

struct MenuActivation {
  Menus::OnActivate on_activate;
  std::int64_t menu;
  std::string item;
};

void on_menu_item_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuActivation*>(data);
  a->on_activate(a->menu, a->item);
}

void free_menu_activation(gpointer data, GClosure*) { delete static_cast<MenuActivation*>(data); }

void free_menu_holder(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<PendingMenu>*>(data);
}

void answer_once(PendingMenu& m, Result<void> result) {
  if (!m.on_closed) return;
  auto respond = std::move(m.on_closed);
  m.on_closed = nullptr;
  respond(std::move(result));
}

gboolean answer_menu_closed(gpointer data) {
  auto* m = static_cast<std::shared_ptr<PendingMenu>*>(data);
  answer_once(**m, {});
  return G_SOURCE_REMOVE;
}

void release_menu(gpointer data) {
  auto* m = static_cast<std::shared_ptr<PendingMenu>*>(data);
  (*m)->menu.reset();
  delete m;
}

// An item's activate signal follows the menu's deactivate; answer the popup once it has run.
void on_menu_deactivate(GtkMenuShell*, gpointer data) {
  auto* keep = new std::shared_ptr<PendingMenu>(*static_cast<std::shared_ptr<PendingMenu>*>(data));
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, answer_menu_closed, keep, release_menu);
}

}  // namespace

Result<std::int64_t> GtkMenus::create(const std::vector<MenuItem>& items, OnActivate on_activate) {
  auto pending = std::make_shared<PendingMenu>();
  pending->id = next_id_++;
  pending->menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  for (const auto& spec : items) {
    GtkWidget* item = spec.separator ? gtk_separator_menu_item_new()
                                     : gtk_menu_item_new_with_label(spec.text.c_str());
    if (!spec.separator) {
      auto* ctx = new MenuActivation{on_activate, pending->id, spec.id};
      g_signal_connect_data(item, "activate", G_CALLBACK(on_menu_item_activate), ctx,
                            free_menu_activation, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(pending->menu.get()), item);
  }
  gtk_widget_show_all(pending->menu.get());
  menus_[pending->id] = pending;
  return pending->id;
}

void GtkMenus::popup(std::int64_t menu, OnClosed on_closed) {
  auto it = menus_.find(menu);
  if (it == menus_.end()) return on_closed(fail("menu not found"));
  auto pending = it->second;
  menus_.erase(it);
  GtkWindow* window = window_();
  if (!window) return on_closed(fail("the main window is not available"));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk_window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return on_closed(fail("no pointer device to show the menu at"));
  int x = 0;
  int y = 0;
  gdk_window_get_device_position(gdk_window, pointer, &x, &y, nullptr);

  pending->on_closed = std::move(on_closed);
  g_signal_connect_data(pending->menu.get(), "deactivate", G_CALLBACK(on_menu_deactivate),
                        new std::shared_ptr<PendingMenu>(pending), free_menu_holder,
                        GConnectFlags{});

  // GTK needs a trigger event to grab the pointer; make one at the pointer position.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk_window));
  trigger->button.send_event = TRUE;
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.x = x;
  trigger->button.y = y;
  trigger->button.button = 3;
  gdk_event_set_device(trigger, pointer);
  gtk_menu_attach_to_widget(GTK_MENU(pending->menu.get()), GTK_WIDGET(window), nullptr);
  GdkRectangle rect{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(pending->menu.get()), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  if (!gtk_widget_get_visible(pending->menu.get())) {
    answer_once(*pending, fail("the popup menu could not be shown"));
  }
}

}  // namespace selka::platform
