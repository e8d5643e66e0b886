#include "platform/linux/gtk/gtk_window.hpp"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <limits>

#include "platform/linux/x11/connection.hpp"

namespace selka::platform {

namespace {

constexpr const char* kNotAvailable = "window is not available";
constexpr const char* kNotRealized = "window is not available: it has not been realized yet";
constexpr const char* kNeedsX11 = "window geometry needs the X11 backend of GDK (GDK_BACKEND=x11)";
// X11 window sizes travel as 16-bit values; anything larger cannot be asked for.
constexpr double kMaxDimension = 32767.0;

// The X11 side of a realized toplevel. The client window is the one GTK owns; the window
// manager's frame, if any, is its ancestor and is described by _NET_FRAME_EXTENTS.
struct X11Window {
  GdkWindow* gdk = nullptr;
  GdkDisplay* display = nullptr;
  Display* xdisplay = nullptr;
  Window xid = 0;
  Window root = 0;
  int scale = 1;
};

struct Extents {
  long left = 0, right = 0, top = 0, bottom = 0;
  bool known = false;  // the window manager has published them
};

Result<X11Window> x11_of(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk == nullptr) return fail(ErrorCode::not_available, kNotRealized);
  GdkDisplay* display = gdk_window_get_display(gdk);
  if (!GDK_IS_X11_DISPLAY(display)) return fail(ErrorCode::not_supported, kNeedsX11);
  X11Window w;
  w.gdk = gdk;
  w.display = display;
  w.xdisplay = GDK_DISPLAY_XDISPLAY(display);
  w.xid = GDK_WINDOW_XID(gdk);
  w.root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gdk)));
  w.scale = std::max(1, gdk_window_get_scale_factor(gdk));
  return w;
}

// Every direct X request runs inside an error trap: the window may be destroyed on the server
// at any moment, and the default Xlib handler would end the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(GdkDisplay* display) : display_(display) {
    gdk_x11_display_error_trap_push(display_);
  }
  ~ErrorTrap() {
    if (!popped_) gdk_x11_display_error_trap_pop_ignored(display_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server's answer to everything sent so far; true when all went well.
  bool ok() {
    popped_ = true;
    return gdk_x11_display_error_trap_pop(display_) == 0;
  }

 private:
  GdkDisplay* display_;
  bool popped_ = false;
};

Extents frame_extents(const X11Window& w) {
  const Atom atom = gdk_x11_get_xatom_by_name_for_display(w.display, "_NET_FRAME_EXTENTS");
  ErrorTrap trap(w.display);
  const auto e = x11::read_extents(w.xdisplay, w.xid, atom);
  trap.ok();
  if (!e) return {};
  return Extents{e->left, e->right, e->top, e->bottom, true};
}

// Whether the window manager has the window maximized, read from the server: GTK learns of a
// change only when it next dispatches events, which a quick second toggle would outrun.
bool maximized_on_server(const X11Window& w) {
  const Atom state = gdk_x11_get_xatom_by_name_for_display(w.display, "_NET_WM_STATE");
  const Atom vert =
      gdk_x11_get_xatom_by_name_for_display(w.display, "_NET_WM_STATE_MAXIMIZED_VERT");
  const Atom horz =
      gdk_x11_get_xatom_by_name_for_display(w.display, "_NET_WM_STATE_MAXIMIZED_HORZ");
  ErrorTrap trap(w.display);
  const auto states = x11::read_property(w.xdisplay, w.xid, state, XA_ATOM, 64);
  trap.ok();
  if (!states || !states->holds(XA_ATOM, 32)) return false;
  const auto has = [&](Atom atom) {
    return std::ranges::find(states->items, atom) != states->items.end();
  };
  return has(vert) && has(horz);
}

bool wm_publishes_extents(const X11Window& w) {
  return gdk_x11_screen_supports_net_wm_hint(gdk_window_get_screen(w.gdk),
                                             gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"));
}

Result<PhysicalSize> client_size(const X11Window& w) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  ErrorTrap trap(w.display);
  Status got = XGetGeometry(w.xdisplay, w.xid, &root, &x, &y, &width, &height, &border, &depth);
  if (!trap.ok() || got == 0) return fail(ErrorCode::not_available, kNotAvailable);
  return PhysicalSize{width, height};
}

Result<PhysicalPosition> client_origin(const X11Window& w) {
  int x = 0, y = 0;
  Window child = 0;
  ErrorTrap trap(w.display);
  Bool same = XTranslateCoordinates(w.xdisplay, w.xid, w.root, 0, 0, &x, &y, &child);
  if (!trap.ok() || !same) return fail(ErrorCode::not_available, kNotAvailable);
  return PhysicalPosition{x, y};
}

Result<PhysicalPosition> frame_origin(const X11Window& w) {
  auto origin = client_origin(w);
  if (!origin) return std::unexpected(origin.error());
  Extents e = frame_extents(w);
  return PhysicalPosition{static_cast<std::int32_t>(origin->x - e.left),
                          static_cast<std::int32_t>(origin->y - e.top)};
}

Result<int> logical_dimension(double value, const char* what) {
  if (!std::isfinite(value) || value < 1.0 || value > kMaxDimension) {
    return fail(std::string("invalid window ") + what + ": " + std::to_string(value));
  }
  return static_cast<int>(std::lround(value));
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t clamp_u32(std::int64_t v) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(v, 0, std::numeric_limits<std::uint32_t>::max()));
}

void on_window_destroyed(GtkWidget*, gpointer data) { *static_cast<GtkWindow**>(data) = nullptr; }

}  // namespace

GtkWindowOps::GtkWindowOps(GtkWindow* window) : window_(window) {
  if (window_ != nullptr) {
    destroy_handler_ =
        g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroyed), &window_);
  }
}

GtkWindowOps::~GtkWindowOps() {
  if (window_ != nullptr && destroy_handler_ != 0) {
    g_signal_handler_disconnect(window_, destroy_handler_);
  }
}

Result<GtkWindow*> GtkWindowOps::live() const {
  if (window_ == nullptr || !GTK_IS_WINDOW(window_))
    return fail(ErrorCode::not_available, kNotAvailable);
  return window_;
}

template <class Done>
void GtkWindowOps::settle(Done done) const {
  const auto deadline = std::chrono::steady_clock::now() + settle_timeout_;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    g_usleep(2000);
  }
}

Result<PhysicalSize> GtkWindowOps::inner_size() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  auto x11 = x11_of(*window);
  if (!x11) return std::unexpected(x11.error());
  return client_size(*x11);
}

Result<PhysicalPosition> GtkWindowOps::outer_position() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  auto x11 = x11_of(*window);
  if (!x11) return std::unexpected(x11.error());
  return frame_origin(*x11);
}

Result<void> GtkWindowOps::set_resizable(bool on) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  gtk_window_set_resizable(*window, on ? TRUE : FALSE);
  return {};
}

Result<void> GtkWindowOps::set_decorations(bool on) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  gtk_window_set_decorated(*window, on ? TRUE : FALSE);
  if (!gtk_widget_get_mapped(GTK_WIDGET(*window))) return {};
  auto x11 = x11_of(*window);
  if (!x11) return {};  // Not X11: nothing to wait for.
  // The frame's size feeds outer_position and placement, so wait until the window manager has
  // added or removed it.
  if (wm_publishes_extents(*x11)) {
    XFlush(x11->xdisplay);
    settle([&] {
      Extents e = frame_extents(*x11);
      bool framed = e.left != 0 || e.right != 0 || e.top != 0 || e.bottom != 0;
      return e.known && framed == on;
    });
  }
  return {};
}

Result<void> GtkWindowOps::set_shadow(bool /*on*/) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  // On X11 the window manager draws the frame, and any shadow belongs to that frame (or to a
  // compositor acting on it); there is no separate switch a client can set. The shadow thus
  // comes and goes with the decorations, and this request has nothing left to do.
  return {};
}

Result<void> GtkWindowOps::set_min_inner_size_logical(double width, double height) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  auto w = logical_dimension(width, "minimum width");
  if (!w) return std::unexpected(w.error());
  auto h = logical_dimension(height, "minimum height");
  if (!h) return std::unexpected(h.error());
  GdkGeometry geometry{};
  geometry.min_width = *w;
  geometry.min_height = *h;
  // Geometry hints rather than a size request: a size request would make GTK pin a
  // non-resizable window to its minimum size instead of the size asked for.
  gtk_window_set_geometry_hints(*window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  min_logical_ = {*w, *h};
  return {};
}

Result<void> GtkWindowOps::resize_logical(int width, int height) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  GtkWindow* w = *window;
  // A non-resizable GTK window takes its fixed size from the default size, so both move
  // together; for a resizable one the default size matters only before the first map.
  gtk_window_set_default_size(w, width, height);
  gtk_window_resize(w, width, height);
  if (!gtk_widget_get_mapped(GTK_WIDGET(w))) return {};
  auto x11 = x11_of(w);
  if (!x11) return {};
  // Send the request now instead of at the next frame, then wait for the window manager.
  gtk_container_check_resize(GTK_CONTAINER(w));
  // GTK never asks for less than the minimum size, so that is the size to wait for.
  const int logical_w = std::max(width, min_logical_.first);
  const int logical_h = std::max(height, min_logical_.second);
  const std::int64_t want_w = std::int64_t{logical_w} * x11->scale;
  const std::int64_t want_h = std::int64_t{logical_h} * x11->scale;
  // GTK sends nothing when the size asked for equals the size it last heard of from the window
  // manager. That size is stale when an earlier request's answer has not been dispatched yet
  // (two switches within one main-loop turn), so the request then goes to the server directly.
  if (gdk_window_get_width(x11->gdk) == logical_w && gdk_window_get_height(x11->gdk) == logical_h) {
    auto now = client_size(*x11);
    if (now && (now->width != want_w || now->height != want_h)) {
      ErrorTrap trap(x11->display);
      XResizeWindow(x11->xdisplay, x11->xid, static_cast<unsigned>(want_w),
                    static_cast<unsigned>(want_h));
      if (!trap.ok()) return fail(ErrorCode::not_available, kNotAvailable);
    }
  }
  XFlush(x11->xdisplay);
  settle([&] {
    auto size = client_size(*x11);
    return !size || (size->width == want_w && size->height == want_h);
  });
  return {};
}

Result<void> GtkWindowOps::set_inner_size_logical(double width, double height) {
  auto w = logical_dimension(width, "width");
  if (!w) return std::unexpected(w.error());
  auto h = logical_dimension(height, "height");
  if (!h) return std::unexpected(h.error());
  return resize_logical(*w, *h);
}

Result<void> GtkWindowOps::set_inner_size_physical(PhysicalSize size) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*window));
  const double scale = gdk ? std::max(1, gdk_window_get_scale_factor(gdk)) : 1;
  // With an integer scale above 1 an odd physical size has no logical equivalent; the nearest
  // logical size is taken.
  auto w = logical_dimension(size.width / scale, "width");
  if (!w) return std::unexpected(w.error());
  auto h = logical_dimension(size.height / scale, "height");
  if (!h) return std::unexpected(h.error());
  return resize_logical(*w, *h);
}

Result<void> GtkWindowOps::set_outer_position(PhysicalPosition position) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  GtkWindow* w = *window;
  auto x11 = x11_of(w);
  if (!x11 && x11.error().code == ErrorCode::not_supported) return std::unexpected(x11.error());
  if (!x11 || !gtk_widget_get_mapped(GTK_WIDGET(w))) {
    // Not on screen yet: GTK keeps the position and asks for it when the window is mapped.
    const int scale = x11 ? x11->scale : 1;
    gtk_window_move(w, position.x / scale, position.y / scale);
    return {};
  }
  // GTK keeps north-west gravity, under which the window manager puts the frame's top-left
  // corner at the requested point. The request goes out in device pixels so that physical
  // positions that are not a multiple of the scale factor stay exact.
  {
    ErrorTrap trap(x11->display);
    XMoveWindow(x11->xdisplay, x11->xid, position.x, position.y);
    if (!trap.ok()) return fail(ErrorCode::not_available, kNotAvailable);
  }
  settle([&] {
    auto now = frame_origin(*x11);
    return !now || *now == position;
  });
  return {};
}

Result<void> GtkWindowOps::set_always_on_top(bool on) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  gtk_window_set_keep_above(*window, on ? TRUE : FALSE);
  return {};
}

Result<void> GtkWindowOps::set_visible_on_all_workspaces(bool on) {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  if (on) {
    gtk_window_stick(*window);
  } else {
    gtk_window_unstick(*window);
  }
  return {};
}

Result<void> GtkWindowOps::center() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  auto display = current_display();
  if (!display) return std::unexpected(display.error());
  if (!*display) return fail("window is not on any display");
  auto x11 = x11_of(*window);
  if (!x11) return std::unexpected(x11.error());
  auto size = client_size(*x11);
  if (!size) return std::unexpected(size.error());
  const Extents e = frame_extents(*x11);
  // The frame is centred, as a user sees it, on the display's full bounds.
  const std::int64_t outer_w = std::int64_t{size->width} + e.left + e.right;
  const std::int64_t outer_h = std::int64_t{size->height} + e.top + e.bottom;
  const DisplayInfo& d = **display;
  const PhysicalPosition target{clamp_i32(d.x + (std::int64_t{d.width} - outer_w) / 2),
                                clamp_i32(d.y + (std::int64_t{d.height} - outer_h) / 2)};
  return set_outer_position(target);
}

Result<void> GtkWindowOps::focus() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  guint32 time = gtk_get_current_event_time();
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*window));
  // Outside an input event there is no user time; the window manager's focus-stealing
  // prevention then wants the server's current time rather than "now" (zero).
  if (time == GDK_CURRENT_TIME && gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) {
    time = gdk_x11_get_server_time(gdk);
  }
  gtk_window_present_with_time(*window, time);
  return {};
}

Result<std::optional<DisplayInfo>> GtkWindowOps::current_display() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(*window));
  if (gdk == nullptr) return fail(ErrorCode::not_available, kNotRealized);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
  if (monitor == nullptr) return std::optional<DisplayInfo>{};
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  // GDK reports monitors in logical pixels; the monitor's scale factor turns them physical.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  DisplayInfo info;
  info.x = clamp_i32(std::int64_t{area.x} * scale);
  info.y = clamp_i32(std::int64_t{area.y} * scale);
  info.width = clamp_u32(std::int64_t{area.width} * scale);
  info.height = clamp_u32(std::int64_t{area.height} * scale);
  info.scale = scale;
  return std::optional<DisplayInfo>{info};
}

Result<void> GtkWindowOps::unminimize() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  gtk_window_deiconify(*window);
  return {};
}

Result<void> GtkWindowOps::show() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  gtk_widget_show(GTK_WIDGET(*window));
  return {};
}

Result<void> GtkWindowOps::start_dragging() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  GtkWidget* widget = GTK_WIDGET(*window);
  if (!gtk_widget_get_mapped(widget))
    return fail(ErrorCode::not_available, "window is not available: it is not shown");
  int button = 1;
  int x = 0, y = 0;
  guint32 time = gtk_get_current_event_time();
  GdkEvent* event = gtk_get_current_event();
  if (event != nullptr && event->type == GDK_BUTTON_PRESS) {
    button = static_cast<int>(event->button.button);
    x = static_cast<int>(event->button.x_root);
    y = static_cast<int>(event->button.y_root);
  } else {
    // The drag usually starts from a page message that follows the press; take the pointer
    // where it is now.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(widget));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) {
      if (event) gdk_event_free(event);
      return fail("window cannot be dragged: there is no pointer");
    }
    gdk_device_get_position(pointer, nullptr, &x, &y);
  }
  if (event) gdk_event_free(event);
  gtk_window_begin_move_drag(*window, button, x, y, time);
  return {};
}

Result<void> GtkWindowOps::toggle_maximize() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  auto x11 = x11_of(*window);
  const bool maximized = x11 && gtk_widget_get_mapped(GTK_WIDGET(*window))
                             ? maximized_on_server(*x11)
                             : gtk_window_is_maximized(*window) != FALSE;
  if (maximized) {
    gtk_window_unmaximize(*window);
  } else {
    gtk_window_maximize(*window);
  }
  return {};
}

Result<int> GtkWindowOps::scale_factor() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  return gtk_widget_get_scale_factor(GTK_WIDGET(*window));
}

Result<std::string> GtkWindowOps::title() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  const char* t = gtk_window_get_title(*window);
  return std::string(t ? t : "");
}

Result<bool> GtkWindowOps::has_state(GdkWindowState flag) const {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(*window));
  return w && (gdk_window_get_state(w) & flag) != 0;
}

Result<bool> GtkWindowOps::is_maximized() { return has_state(GDK_WINDOW_STATE_MAXIMIZED); }

Result<bool> GtkWindowOps::is_minimized() { return has_state(GDK_WINDOW_STATE_ICONIFIED); }

Result<bool> GtkWindowOps::is_visible() {
  auto window = live();
  return window && gtk_widget_get_visible(GTK_WIDGET(*window));
}

Result<PhysicalPosition> GtkWindowOps::cursor_position() {
  auto window = live();
  if (!window) return std::unexpected(window.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(*window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(*window));
  return PhysicalPosition{x * scale, y * scale};
}

}  // namespace selka::platform
