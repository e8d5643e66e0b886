#include "platform/linux/x11/window_tree.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>

namespace selka::platform::x11 {

namespace {

// The ICCCM WM_STATE value of an iconified window.
constexpr std::uint32_t kIconicState = 3;

}  // namespace

WindowTree::WindowTree(Connection& connection, ProcessId own_pid)
    : x_(connection), own_pid_(own_pid) {}

Result<std::optional<std::vector<std::uint32_t>>> WindowTree::read_items(Window window,
                                                                         AtomId property, Atom type,
                                                                         long max_items) {
  Connection::clear_error();
  auto value = read_property(x_.display(), window, x_.atom(property), type, max_items);
  if (!value) return fail(x_.describe_failure("reading a property", window));
  if (!value->holds(type, 32)) return std::optional<std::vector<std::uint32_t>>();
  return std::optional(std::move(value->items));
}

bool WindowTree::has_title(Window window) {
  for (const Atom property : {x_.atom(kWmName), Atom{XA_WM_NAME}}) {
    auto title = read_property(x_.display(), window, property, AnyPropertyType, 64);
    if (title && title->format == 8 && !title->text.empty()) return true;
  }
  return false;
}

Result<std::vector<Candidate>> WindowTree::candidates() {
  auto stacking = read_items(x_.root(), kClientListStacking, XA_WINDOW, 1 << 16);
  if (!stacking) return std::unexpected(stacking.error());
  if (!*stacking) {
    return fail("the window manager publishes no _NET_CLIENT_LIST_STACKING list");
  }
  // The stacking list runs bottom to top.
  std::vector<Candidate> windows;
  for (auto it = (*stacking)->rbegin(); it != (*stacking)->rend(); ++it) {
    if (auto facts = candidate(*it)) windows.push_back(*facts);
  }
  return windows;
}

// A window that vanishes while we look at it is left out (nullopt).
std::optional<Candidate> WindowTree::candidate(Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(x_.display(), window, &attributes) == 0) return std::nullopt;
  auto minimized = is_minimized(window);
  if (!minimized) return std::nullopt;
  if (attributes.map_state != IsViewable && !*minimized) return std::nullopt;

  auto pid = read_items(window, kWmPid, XA_CARDINAL, 1);
  if (!pid) return std::nullopt;
  std::optional<ProcessId> named_pid;
  if (*pid && !(*pid)->empty()) named_pid = static_cast<ProcessId>((*pid)->front());
  if (named_pid == own_pid_) return std::nullopt;

  auto types = read_items(window, kWindowType, XA_ATOM, 32);
  if (!types) return std::nullopt;
  if (*types) {
    const auto& list = **types;
    auto has = [&](AtomId id) { return std::ranges::find(list, x_.atom(id)) != list.end(); };
    if (has(kTypeDesktop)) return std::nullopt;
    const bool tool_like = has(kTypeToolbar) || has(kTypeMenu) || has(kTypeUtility) ||
                           has(kTypeSplash) || has(kTypeDropdownMenu) || has(kTypePopupMenu) ||
                           has(kTypeTooltip) || has(kTypeNotification) || has(kTypeCombo) ||
                           has(kTypeDnd);
    if (tool_like && !has_title(window)) return std::nullopt;
  }

  auto frame = frame_rect(window);
  if (!frame || frame->empty()) return std::nullopt;
  return Candidate{window, *minimized, *frame, named_pid};
}

Result<ProcessId> WindowTree::pid_of(Window window) {
  auto pid = read_items(window, kWmPid, XA_CARDINAL, 1);
  if (!pid) return std::unexpected(pid.error());
  if (*pid && !(*pid)->empty()) return static_cast<ProcessId>((*pid)->front());
  // Tk, Xt, Motif and some Java programs never set _NET_WM_PID; the X server still knows the
  // process behind the connection that created the window. Where it does not either (a remote
  // client), the window cannot be ours, since our windows always name their process: it
  // answers kUnknownProcess, which is nobody's id.
  return client_pid(window).value_or(kUnknownProcess);
}

std::optional<ProcessId> WindowTree::client_pid(Window window) {
  if (!xres_checked_) {
    xres_checked_ = true;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    has_xres_ = XResQueryExtension(x_.display(), &event_base, &error_base) != 0 &&
                XResQueryVersion(x_.display(), &major, &minor) != 0 &&
                (major > 1 || (major == 1 && minor >= 2));
  }
  if (!has_xres_) return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  Connection::clear_error();
  if (XResQueryClientIds(x_.display(), 1, &spec, &count, &values) != Success) {
    return std::nullopt;
  }
  std::optional<ProcessId> pid;
  for (long i = 0; i < count && !pid; ++i) {
    if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
    const pid_t found = XResGetClientPid(&values[i]);
    if (found > 0) pid = static_cast<ProcessId>(found);
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

Result<bool> WindowTree::is_minimized(Window window) {
  auto state = read_items(window, kWmState, XA_ATOM, 64);
  if (!state) return std::unexpected(state.error());
  if (*state && std::ranges::find(**state, x_.atom(kWmStateHidden)) != (*state)->end()) {
    return true;
  }
  auto icccm = read_items(window, kIcccmWmState, x_.atom(kIcccmWmState), 2);
  if (!icccm) return std::unexpected(icccm.error());
  return *icccm && !(*icccm)->empty() && (*icccm)->front() == kIconicState;
}

Result<std::pair<long, long>> WindowTree::root_origin(Window window) {
  int x = 0;
  int y = 0;
  Window child = None;
  Connection::clear_error();
  if (XTranslateCoordinates(x_.display(), window, x_.root(), 0, 0, &x, &y, &child) == 0) {
    return fail(x_.describe_failure("locating", window));
  }
  return std::pair<long, long>{x, y};
}

Result<Rect> WindowTree::frame_rect(Window window) {
  XWindowAttributes attributes;
  Connection::clear_error();
  if (XGetWindowAttributes(x_.display(), window, &attributes) == 0) {
    return fail(x_.describe_failure("reading the geometry", window));
  }
  auto origin = root_origin(window);
  if (!origin) return std::unexpected(origin.error());
  // A window that went away between the two reads fails here as it would on any other request.
  Connection::clear_error();
  const Extents wm = read_extents(x_.display(), window, x_.atom(kFrameExtents)).value_or(Extents{});
  const Extents shadow =
      read_extents(x_.display(), window, x_.atom(kGtkFrameExtents)).value_or(Extents{});
  if (Connection::error_code() != 0) {
    return fail(x_.describe_failure("reading a property", window));
  }
  return Rect{origin->first - wm.left + shadow.left, origin->second - wm.top + shadow.top,
              std::max(0L, attributes.width + wm.left + wm.right - shadow.left - shadow.right),
              std::max(0L, attributes.height + wm.top + wm.bottom - shadow.top - shadow.bottom)};
}

Result<Window> WindowTree::toplevel_of(Window window) {
  Window current = window;
  for (int depth = 0; depth < 64; ++depth) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    Connection::clear_error();
    if (XQueryTree(x_.display(), current, &root, &parent, &children, &count) == 0) {
      return fail(x_.describe_failure("finding the frame", window));
    }
    if (children != nullptr) XFree(children);
    if (parent == x_.root() || parent == None) return current;
    current = parent;
  }
  return fail(fmt::format("window 0x{:x} is nested too deeply", window));
}

bool WindowTree::covered(Window top, const Rect& area) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x_.display(), x_.root(), &root, &parent, &children, &count) == 0) return false;
  std::unique_ptr<Window, int (*)(void*)> owned(children, &XFree);
  // Children come bottom to top.
  bool above = false;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == top) {
      above = true;
      continue;
    }
    if (!above) continue;
    XWindowAttributes a;
    if (XGetWindowAttributes(x_.display(), children[i], &a) == 0 || a.map_state != IsViewable ||
        a.c_class == InputOnly) {
      continue;
    }
    const Rect r{a.x, a.y, a.width + 2L * a.border_width, a.height + 2L * a.border_width};
    if (!intersect(r, area).empty()) return true;
  }
  return false;
}

std::vector<std::string> WindowTree::program_names(Window window, ProcessId pid) {
  std::vector<std::string> names;
  XClassHint hint{};
  if (XGetClassHint(x_.display(), window, &hint) != 0) {
    if (hint.res_name != nullptr) names.emplace_back(hint.res_name);
    if (hint.res_class != nullptr) names.emplace_back(hint.res_class);
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  if (pid != kUnknownProcess) {
    const std::filesystem::path proc = fmt::format("/proc/{}", pid);
    std::ifstream comm(proc / "comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) names.push_back(name);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
    if (!ec && !exe.filename().empty()) {
      std::string file = exe.filename().string();
      // A replaced executable reads "name (deleted)".
      constexpr std::string_view kDeleted = " (deleted)";
      if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
      names.push_back(std::move(file));
    }
  }
  return names;
}

}  // namespace selka::platform::x11
