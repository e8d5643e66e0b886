#include "platform/linux/x11/connection.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <set>

namespace selka::platform::x11 {

namespace {

// Xlib reports protocol errors through one process-wide handler, and its default handler ends the
// process. Windows vanish between two requests all the time, so the handler installed here
// swallows errors on our own connections (the failing call's return value already tells the
// caller) and hands every other error to the handler that was there before, such as GDK's.
// Errors are reported on the thread that waits for the reply, which is the thread that owns the
// connection, so the last error code can live in a thread_local.
std::mutex g_error_mutex;
std::set<Display*>& our_connections() {
  static std::set<Display*> connections;
  return connections;
}
XErrorHandler g_previous_handler = nullptr;
thread_local unsigned char t_last_error = 0;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_error_mutex);
    if (our_connections().contains(display)) {
      t_last_error = event->error_code;
      return 0;
    }
    previous = g_previous_handler;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_PID",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_FRAME_EXTENTS",
    "_GTK_FRAME_EXTENTS",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_NAME",
    "WM_STATE",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_WM_OPAQUE_REGION",
};

}  // namespace

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Connections are per thread, but Xlib still has process-wide state (the error handler,
    // extension tables) that concurrent captures touch.
    XInitThreads();
    std::lock_guard lock(g_error_mutex);
    g_previous_handler = XSetErrorHandler(on_x_error);
  });
}

Rect intersect(const Rect& a, const Rect& b) {
  const long left = std::max(a.x, b.x);
  const long top = std::max(a.y, b.y);
  const long right = std::min(a.x + a.width, b.x + b.width);
  const long bottom = std::min(a.y + a.height, b.y + b.height);
  return Rect{left, top, std::max(0L, right - left), std::max(0L, bottom - top)};
}

std::optional<Property> read_property(Display* display, Window window, Atom property, Atom type,
                                      long max_items) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  const int status = XGetWindowProperty(display, window, property, 0, max_items, False, type,
                                        &actual_type, &actual_format, &count, &remaining, &raw);
  std::unique_ptr<unsigned char, int (*)(void*)> data(raw, &XFree);
  if (status != Success) return std::nullopt;
  Property out;
  // Asked for one type and found another, the server says which but sends no value.
  if (actual_type == None || (type != AnyPropertyType && actual_type != type) || !data) {
    return out;
  }
  out.type = actual_type;
  out.format = actual_format;
  if (actual_format == 8) {
    out.text.assign(reinterpret_cast<const char*>(data.get()), count);
  } else if (actual_format == 16) {
    const auto* items = reinterpret_cast<const unsigned short*>(data.get());
    out.items.assign(items, items + count);
  } else if (actual_format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data.get());
    out.items.reserve(count);
    for (unsigned long i = 0; i < count; ++i) {
      out.items.push_back(static_cast<std::uint32_t>(items[i] & 0xFFFFFFFFUL));
    }
  }
  return out;
}

std::optional<Extents> read_extents(Display* display, Window window, Atom property) {
  auto value = read_property(display, window, property, XA_CARDINAL, 4);
  if (!value || !value->holds(XA_CARDINAL, 32) || value->items.size() != 4) return std::nullopt;
  const auto& v = value->items;
  auto sane = [](std::uint32_t e) { return e < 65536 ? static_cast<long>(e) : 0L; };
  return Extents{sane(v[0]), sane(v[1]), sane(v[2]), sane(v[3])};
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& display_name) {
  prepare_xlib();
  const char* name = display_name.empty() ? nullptr : display_name.c_str();
  Display* display = XOpenDisplay(name);
  if (display == nullptr) {
    const char* shown = XDisplayName(name);
    const std::string which = shown != nullptr && *shown != '\0'
                                  ? fmt::format("\"{}\"", shown)
                                  : std::string("(DISPLAY is not set)");
    return fail(fmt::format(
        "cannot open X display {}: screen capture needs an X11 session (XWayland)", which));
  }
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
  {
    std::lock_guard lock(g_error_mutex);
    our_connections().insert(display_);
  }
  XInternAtoms(display_, const_cast<char**>(kAtomNames.data()), static_cast<int>(kAtomCount), False,
               atoms_.data());
}

Connection::~Connection() {
  // Errors still in flight arrive while the connection is known as ours; only then is it
  // forgotten, before a new connection can reuse its address.
  XSync(display_, False);
  {
    std::lock_guard lock(g_error_mutex);
    our_connections().erase(display_);
  }
  XCloseDisplay(display_);
}

Rect Connection::screen_rect() const {
  const int screen = DefaultScreen(display_);
  return Rect{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

void Connection::clear_error() { t_last_error = 0; }

unsigned char Connection::error_code() { return t_last_error; }

std::string Connection::describe_failure(std::string_view what, XID window) const {
  if (t_last_error == 0) return fmt::format("{} of window 0x{:x} failed", what, window);
  char text[256] = {};
  XGetErrorText(display_, t_last_error, text, sizeof text);
  return fmt::format("{} of window 0x{:x} failed: {}", what, window, text);
}

}  // namespace selka::platform::x11
