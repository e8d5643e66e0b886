#include "platform/linux/x11_capture.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <poll.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace selka::platform {

namespace {

// ---------------------------------------------------------------------------------------------
// Protocol errors
//
// Xlib reports protocol errors through one process-wide handler, and its default handler ends the
// process. Windows vanish between two requests all the time, so we install a handler once that
// swallows errors on the component's own connections (the failing call's return value already
// tells the caller) and hands every other error to the handler that was there before, such as
// GDK's. Errors are reported on the thread that waits for the reply, which is the thread that
// owns the connection, so the last error code can live in a thread_local.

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

void prepare_xlib_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Connections are per thread, but Xlib still has process-wide state (the error handler,
    // extension tables) that concurrent captures touch.
    XInitThreads();
    std::lock_guard lock(g_error_mutex);
    g_previous_handler = XSetErrorHandler(on_x_error);
  });
}

// ---------------------------------------------------------------------------------------------
// Geometry

struct Rect {
  long x = 0;
  long y = 0;
  long width = 0;
  long height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

Rect intersect(const Rect& a, const Rect& b) {
  const long left = std::max(a.x, b.x);
  const long top = std::max(a.y, b.y);
  const long right = std::min(a.x + a.width, b.x + b.width);
  const long bottom = std::min(a.y + a.height, b.y + b.height);
  return Rect{left, top, std::max(0L, right - left), std::max(0L, bottom - top)};
}

struct Monitor {
  MonitorHandle handle = 0;
  Rect rect;
  bool primary = false;
};

enum AtomId : std::size_t {
  kClientListStacking,
  kWmPid,
  kWmState,
  kWmStateHidden,
  kFrameExtents,
  kGtkFrameExtents,
  kWindowType,
  kTypeDesktop,
  kTypeToolbar,
  kTypeMenu,
  kTypeUtility,
  kTypeSplash,
  kTypeDropdownMenu,
  kTypePopupMenu,
  kTypeTooltip,
  kTypeNotification,
  kTypeCombo,
  kTypeDnd,
  kWmName,
  kIcccmWmState,
  kAtomCount,
};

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
};

// The ICCCM WM_STATE value of an iconified window.
constexpr unsigned long kIconicState = 3;

struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

struct XImageDeleter {
  void operator()(XImage* image) const {
    if (image != nullptr) XDestroyImage(image);
  }
};

// Converts an image whose pixels follow a TrueColor visual's masks into RGBA with opaque alpha.
Result<Image> to_rgba(XImage& source, unsigned long red_mask, unsigned long green_mask,
                      unsigned long blue_mask) {
  const auto width = static_cast<std::uint32_t>(source.width);
  const auto height = static_cast<std::uint32_t>(source.height);
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uint8_t* out = image.rgba.data();

  // The common case, 32-bit pixels of a 24/32-bit TrueColor visual, copied byte-wise.
  if (source.bits_per_pixel == 32 && red_mask == 0xff0000 && green_mask == 0xff00 &&
      blue_mask == 0xff) {
    // Byte offsets of red, green and blue inside each 4-byte pixel.
    const bool lsb = source.byte_order == LSBFirst;
    const int r = lsb ? 2 : 1;
    const int g = lsb ? 1 : 2;
    const int b = lsb ? 0 : 3;
    for (std::uint32_t y = 0; y < height; ++y) {
      const auto* in =
          reinterpret_cast<const std::uint8_t*>(source.data) +
          static_cast<std::size_t>(y) * static_cast<std::size_t>(source.bytes_per_line);
      for (std::uint32_t x = 0; x < width; ++x, in += 4, out += 4) {
        out[0] = in[r];
        out[1] = in[g];
        out[2] = in[b];
        out[3] = 255;
      }
    }
    return image;
  }

  if (red_mask == 0 || green_mask == 0 || blue_mask == 0) {
    return fail("screen capture supports TrueColor displays only");
  }
  auto channel = [](unsigned long pixel, unsigned long mask) {
    const int shift = std::countr_zero(mask);
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      const unsigned long pixel = XGetPixel(&source, static_cast<int>(x), static_cast<int>(y));
      out[0] = channel(pixel, red_mask);
      out[1] = channel(pixel, green_mask);
      out[2] = channel(pixel, blue_mask);
      out[3] = 255;
    }
  }
  return image;
}

class X11CaptureComponent final : public CaptureComponent {
 public:
  X11CaptureComponent(std::string display_name, bool shared_memory)
      : display_name_(std::move(display_name)),
        own_pid_(static_cast<ProcessId>(::getpid())),
        shared_memory_(shared_memory) {}

  X11CaptureComponent(const X11CaptureComponent&) = delete;
  X11CaptureComponent& operator=(const X11CaptureComponent&) = delete;

  ~X11CaptureComponent() override {
    if (display_ == nullptr) return;
    // Errors still in flight arrive while the connection is known as ours; only then is it
    // forgotten, before a new connection can reuse its address.
    XSync(display_, False);
    {
      std::lock_guard lock(g_error_mutex);
      our_connections().erase(display_);
    }
    XCloseDisplay(display_);
  }

  Result<std::vector<WindowHandle>> list_windows() override {
    auto windows = candidates();
    if (!windows) return std::unexpected(windows.error());
    std::vector<WindowHandle> handles;
    for (const auto& facts : *windows) handles.push_back(facts.window);
    return handles;
  }

  Result<ProcessId> window_pid(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    const auto window = static_cast<Window>(handle);
    auto pid = read_longs(window, atoms_[kWmPid], XA_CARDINAL, 1);
    if (!pid) return std::unexpected(pid.error());
    if (*pid && !(*pid)->empty()) return static_cast<ProcessId>((*pid)->front());
    // Tk, Xt, Motif and some Java programs never set _NET_WM_PID; the X server still knows the
    // process behind the connection that created the window. Where it does not either (a remote
    // client), the window cannot be ours, since our windows always name their process: it
    // answers kUnknownProcess, which is nobody's id.
    return client_pid(window).value_or(kUnknownProcess);
  }

  Result<bool> window_is_minimized(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    return is_minimized(static_cast<Window>(handle));
  }

  Result<std::uint32_t> window_frame_width(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    auto frame = frame_rect(static_cast<Window>(handle));
    if (!frame) return std::unexpected(frame.error());
    return static_cast<std::uint32_t>(frame->width);
  }

  Result<std::uint32_t> window_frame_height(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    auto frame = frame_rect(static_cast<Window>(handle));
    if (!frame) return std::unexpected(frame.error());
    return static_cast<std::uint32_t>(frame->height);
  }

  Result<Image> capture_window(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    const auto window = static_cast<Window>(handle);
    auto frame = frame_rect(window);
    if (!frame) return std::unexpected(frame.error());
    // Grab from the top-level ancestor, the window manager's frame, which holds the decorations
    // as well as the client. Under a compositing manager the frame is redirected and the grab
    // yields its own pixels even where other windows cover it.
    auto top = toplevel_of(window);
    if (!top) return std::unexpected(top.error());
    XWindowAttributes attributes;
    t_last_error = 0;
    if (XGetWindowAttributes(display_, *top, &attributes) == 0) {
      return fail(describe_failure("reading the frame", *top));
    }
    if (attributes.map_state != IsViewable) {
      return fail(fmt::format("window 0x{:x} is not on screen", window));
    }
    auto origin = root_origin(*top);
    if (!origin) return std::unexpected(origin.error());
    const Rect top_rect{origin->first, origin->second, attributes.width, attributes.height};
    // Only the part on the screen has pixels; the rest of a window dragged half off screen does
    // not exist without a compositing manager.
    const Rect visible = intersect(intersect(*frame, top_rect), screen_rect());
    if (visible.empty()) return fail(fmt::format("window 0x{:x} is off screen", window));
    const Rect inside{visible.x - top_rect.x, visible.y - top_rect.y, visible.width,
                      visible.height};
    // Without a compositing manager the screen holds, where another window (such as the app's
    // own compact window) lies over this one, that window's pixels and not this one's.
    if (covered(*top, visible)) {
      if (auto own = grab_own_pixels(*top, attributes, inside)) {
        own->x = visible.x;
        own->y = visible.y;
        return std::move(*own);
      }
    }
    auto image = grab(*top, attributes.visual, attributes.depth, inside);
    if (image) {
      image->x = visible.x;
      image->y = visible.y;
    }
    return image;
  }

  Result<std::vector<MonitorHandle>> list_displays() override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    monitors_.clear();
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XRRQueryExtension(display_, &event_base, &error_base) != 0 &&
        XRRQueryVersion(display_, &major, &minor) != 0 && (major > 1 || minor >= 5)) {
      int count = 0;
      std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> monitors(
          XRRGetMonitors(display_, root_, True, &count), &XRRFreeMonitors);
      if (!monitors && count != 0) return fail(describe_failure("listing the monitors", root_));
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors.get()[i];
        monitors_.push_back(Monitor{static_cast<MonitorHandle>(m.name),
                                    Rect{m.x, m.y, m.width, m.height}, m.primary != 0});
      }
    } else {
      // Without RandR 1.5 the X screen is the one display there is.
      monitors_.push_back(Monitor{kWholeScreen, screen_rect(), true});
    }
    std::vector<MonitorHandle> handles;
    for (const auto& m : monitors_) handles.push_back(m.handle);
    return handles;
  }

  Result<bool> display_is_primary(MonitorHandle handle) override {
    auto monitor = find_monitor(handle);
    if (!monitor) return std::unexpected(monitor.error());
    return (*monitor)->primary;
  }

  Result<Image> capture_display(MonitorHandle handle) override {
    auto monitor = find_monitor(handle);
    if (!monitor) return std::unexpected(monitor.error());
    const Rect visible = intersect((*monitor)->rect, screen_rect());
    if (visible.empty()) return fail(fmt::format("display {} lies outside the screen", handle));
    const int screen = DefaultScreen(display_);
    auto image =
        grab(root_, DefaultVisual(display_, screen), DefaultDepth(display_, screen), visible);
    if (image) {
      image->x = visible.x;
      image->y = visible.y;
    }
    return image;
  }

  bool distinguishes_windows() const override { return true; }

  Result<std::vector<WindowArea>> window_areas() override {
    auto windows = candidates();
    if (!windows) return std::unexpected(windows.error());
    // Every query costs a round trip to the X server, so what the candidate test learnt is used
    // again rather than asked twice.
    std::vector<WindowArea> areas;
    for (const auto& facts : *windows) {
      // Minimised windows show nowhere.
      if (facts.minimized) continue;
      const Rect& f = facts.frame;
      const ProcessId pid =
          facts.named_pid ? *facts.named_pid : client_pid(facts.window).value_or(kUnknownProcess);
      areas.push_back(WindowArea{facts.window, ScreenRect{f.x, f.y, f.width, f.height},
                                 program_names(facts.window, pid), pid});
    }
    return areas;
  }

 private:
  static constexpr MonitorHandle kWholeScreen = 1;
  // No process has id 0 in user space; it stands for "some other process we cannot name".
  static constexpr ProcessId kUnknownProcess = 0;

  Result<void> connect() {
    if (display_ != nullptr) return {};
    if (connect_error_) return std::unexpected(*connect_error_);
    prepare_xlib_once();
    display_ = XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str());
    if (display_ == nullptr) {
      const char* name = XDisplayName(display_name_.empty() ? nullptr : display_name_.c_str());
      const std::string which = name != nullptr && *name != '\0'
                                    ? fmt::format("\"{}\"", name)
                                    : std::string("(DISPLAY is not set)");
      connect_error_ = Error{fmt::format(
          "cannot open X display {}: screen capture needs an X11 session (XWayland)", which)};
      return std::unexpected(*connect_error_);
    }
    {
      std::lock_guard lock(g_error_mutex);
      our_connections().insert(display_);
    }
    root_ = DefaultRootWindow(display_);
    XInternAtoms(display_, const_cast<char**>(kAtomNames.data()), static_cast<int>(kAtomCount),
                 False, atoms_.data());
    return {};
  }

  Rect screen_rect() const {
    const int screen = DefaultScreen(display_);
    return Rect{0, 0, DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
  }

  std::string describe_failure(std::string_view what, Window window) const {
    if (t_last_error == 0) return fmt::format("{} of window 0x{:x} failed", what, window);
    char text[256] = {};
    XGetErrorText(display_, t_last_error, text, sizeof text);
    return fmt::format("{} of window 0x{:x} failed: {}", what, window, text);
  }

  // Reads a list property of 32-bit items (CARDINAL, WINDOW, ATOM). nullopt when the window has
  // no such property of that type; an error when the window is gone.
  Result<std::optional<std::vector<unsigned long>>> read_longs(Window window, Atom property,
                                                               Atom type, long max_items) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    t_last_error = 0;
    const int status = XGetWindowProperty(display_, window, property, 0, max_items, False, type,
                                          &actual_type, &actual_format, &count, &remaining, &raw);
    std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    if (status != Success) return fail(describe_failure("reading a property", window));
    if (actual_type != type || actual_format != 32 || !data) {
      return std::optional<std::vector<unsigned long>>();
    }
    // Xlib hands 32-bit items over as longs, whatever the size of long.
    const auto* items = reinterpret_cast<const unsigned long*>(data.get());
    return std::optional(std::vector<unsigned long>(items, items + count));
  }

  // True when the window has a non-empty title (_NET_WM_NAME or WM_NAME).
  bool has_title(Window window) {
    for (const Atom property : {atoms_[kWmName], Atom{XA_WM_NAME}}) {
      Atom actual_type = None;
      int actual_format = 0;
      unsigned long count = 0;
      unsigned long remaining = 0;
      unsigned char* raw = nullptr;
      const int status =
          XGetWindowProperty(display_, window, property, 0, 64, False, AnyPropertyType,
                             &actual_type, &actual_format, &count, &remaining, &raw);
      std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
      if (status == Success && actual_format == 8 && count > 0) return true;
    }
    return false;
  }

  // What the candidate test learns about a window, kept for the window areas.
  struct CandidateFacts {
    Window window = None;
    bool minimized = false;
    Rect frame;
    std::optional<ProcessId> named_pid;  // _NET_WM_PID, where the window names its process
  };

  // The candidate windows of the window manager's stacking list, topmost first, with what the
  // test learnt about each.
  Result<std::vector<CandidateFacts>> candidates() {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    auto stacking = read_longs(root_, atoms_[kClientListStacking], XA_WINDOW, 1 << 16);
    if (!stacking) return std::unexpected(stacking.error());
    if (!*stacking) {
      return fail("the window manager publishes no _NET_CLIENT_LIST_STACKING list");
    }
    // The stacking list runs bottom to top.
    std::vector<CandidateFacts> windows;
    for (auto it = (*stacking)->rbegin(); it != (*stacking)->rend(); ++it) {
      if (auto facts = candidate_facts(*it)) windows.push_back(*facts);
    }
    return windows;
  }

  // The names a user may know the window's program by: both parts of WM_CLASS, and the
  // owning process's name as the kernel keeps it (at most 15 bytes) and its executable's file
  // name. Whatever cannot be read is left out.
  std::vector<std::string> program_names(Window window, ProcessId pid) {
    std::vector<std::string> names;
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint) != 0) {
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

  // The process id of the client that owns `window`, through the X-Resource extension.
  std::optional<ProcessId> client_pid(Window window) {
    if (!xres_checked_) {
      xres_checked_ = true;
      int event_base = 0;
      int error_base = 0;
      int major = 0;
      int minor = 0;
      has_xres_ = XResQueryExtension(display_, &event_base, &error_base) != 0 &&
                  XResQueryVersion(display_, &major, &minor) != 0 &&
                  (major > 1 || (major == 1 && minor >= 2));
    }
    if (!has_xres_) return std::nullopt;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    t_last_error = 0;
    if (XResQueryClientIds(display_, 1, &spec, &count, &values) != Success) return std::nullopt;
    std::optional<ProcessId> pid;
    for (long i = 0; i < count && !pid; ++i) {
      if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
      const pid_t found = XResGetClientPid(&values[i]);
      if (found > 0) pid = static_cast<ProcessId>(found);
    }
    XResClientIdsDestroy(count, values);
    return pid;
  }

  Result<bool> is_minimized(Window window) {
    auto state = read_longs(window, atoms_[kWmState], XA_ATOM, 64);
    if (!state) return std::unexpected(state.error());
    if (*state && std::ranges::find(**state, atoms_[kWmStateHidden]) != (*state)->end()) {
      return true;
    }
    auto icccm = read_longs(window, atoms_[kIcccmWmState], atoms_[kIcccmWmState], 2);
    if (!icccm) return std::unexpected(icccm.error());
    return *icccm && !(*icccm)->empty() && (*icccm)->front() == kIconicState;
  }

  // Whether a window of the stacking list belongs in the candidate list: on screen or
  // minimised (windows on another workspace are neither), not ours, not the desktop, not a
  // tool-like window without a title, and with a non-empty frame. A window that vanishes while
  // we look at it is left out (nullopt).
  std::optional<CandidateFacts> candidate_facts(Window window) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
    auto minimized = is_minimized(window);
    if (!minimized) return std::nullopt;
    if (attributes.map_state != IsViewable && !*minimized) return std::nullopt;

    auto pid = read_longs(window, atoms_[kWmPid], XA_CARDINAL, 1);
    if (!pid) return std::nullopt;
    std::optional<ProcessId> named_pid;
    if (*pid && !(*pid)->empty()) named_pid = static_cast<ProcessId>((*pid)->front());
    if (named_pid == own_pid_) return std::nullopt;

    auto types = read_longs(window, atoms_[kWindowType], XA_ATOM, 32);
    if (!types) return std::nullopt;
    if (*types) {
      const auto& list = **types;
      auto has = [&](AtomId id) { return std::ranges::find(list, atoms_[id]) != list.end(); };
      if (has(kTypeDesktop)) return std::nullopt;
      const bool tool_like = has(kTypeToolbar) || has(kTypeMenu) || has(kTypeUtility) ||
                             has(kTypeSplash) || has(kTypeDropdownMenu) || has(kTypePopupMenu) ||
                             has(kTypeTooltip) || has(kTypeNotification) || has(kTypeCombo) ||
                             has(kTypeDnd);
      if (tool_like && !has_title(window)) return std::nullopt;
    }

    auto frame = frame_rect(window);
    if (!frame || frame->empty()) return std::nullopt;
    return CandidateFacts{window, *minimized, *frame, named_pid};
  }

  Result<std::pair<long, long>> root_origin(Window window) {
    int x = 0;
    int y = 0;
    Window child = None;
    t_last_error = 0;
    if (XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child) == 0) {
      return fail(describe_failure("locating", window));
    }
    return std::pair<long, long>{x, y};
  }

  // The visible frame in root coordinates: the client area grown by the decorations the window
  // manager reports (_NET_FRAME_EXTENTS), shrunk by the invisible shadow margins a client that
  // draws its own decorations reports (_GTK_FRAME_EXTENTS).
  Result<Rect> frame_rect(Window window) {
    XWindowAttributes attributes;
    t_last_error = 0;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) {
      return fail(describe_failure("reading the geometry", window));
    }
    auto origin = root_origin(window);
    if (!origin) return std::unexpected(origin.error());
    auto extents = [&](AtomId id) -> Result<std::array<long, 4>> {
      auto values = read_longs(window, atoms_[id], XA_CARDINAL, 4);
      if (!values) return std::unexpected(values.error());
      std::array<long, 4> out{};  // left, right, top, bottom
      if (*values && (*values)->size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) {
          // Extents are small; anything absurd is a broken property and counts as none.
          const unsigned long v = (**values)[i];
          out[i] = v < 65536 ? static_cast<long>(v) : 0;
        }
      }
      return out;
    };
    auto wm = extents(kFrameExtents);
    if (!wm) return std::unexpected(wm.error());
    auto shadow = extents(kGtkFrameExtents);
    if (!shadow) return std::unexpected(shadow.error());
    const auto& [wl, wr, wt, wb] = *wm;
    const auto& [sl, sr, st, sb] = *shadow;
    return Rect{origin->first - wl + sl, origin->second - wt + st,
                std::max(0L, attributes.width + wl + wr - sl - sr),
                std::max(0L, attributes.height + wt + wb - st - sb)};
  }

  Result<Window> toplevel_of(Window window) {
    Window current = window;
    for (int depth = 0; depth < 64; ++depth) {
      Window root = None;
      Window parent = None;
      Window* children = nullptr;
      unsigned int count = 0;
      t_last_error = 0;
      if (XQueryTree(display_, current, &root, &parent, &children, &count) == 0) {
        return fail(describe_failure("finding the frame", window));
      }
      if (children != nullptr) XFree(children);
      if (parent == root_ || parent == None) return current;
      current = parent;
    }
    return fail(fmt::format("window 0x{:x} is nested too deeply", window));
  }

  // True when a mapped top-level window above `top` overlaps `area` (root coordinates).
  bool covered(Window top, const Rect& area) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, root_, &root, &parent, &children, &count) == 0) return false;
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    // Children come bottom to top.
    bool above = false;
    for (unsigned int i = 0; i < count; ++i) {
      if (children[i] == top) {
        above = true;
        continue;
      }
      if (!above) continue;
      XWindowAttributes a;
      if (XGetWindowAttributes(display_, children[i], &a) == 0 || a.map_state != IsViewable ||
          a.c_class == InputOnly) {
        continue;
      }
      const Rect r{a.x, a.y, a.width + 2L * a.border_width, a.height + 2L * a.border_width};
      if (!intersect(r, area).empty()) return true;
    }
    return false;
  }

  // The window's own pixels, covered parts included, through the Composite extension: while
  // the window is redirected the X server keeps all of its contents in a pixmap of its own.
  // Unless a compositing manager already redirects it, redirecting makes the server expose the
  // whole window, so we wait until its owner has redrawn (the drawing stops for a moment, or at
  // most kRepaintLimitMs), and the redirection ends with the grab. nullopt when the server
  // cannot do it; the caller then grabs from the screen.
  std::optional<Image> grab_own_pixels(Window top, const XWindowAttributes& attributes,
                                       const Rect& rect) {
    if (!composite_checked_) {
      composite_checked_ = true;
      int event_base = 0;
      int error_base = 0;
      int major = 0;
      int minor = 0;
      has_composite_ = XCompositeQueryExtension(display_, &event_base, &error_base) != 0 &&
                       XCompositeQueryVersion(display_, &major, &minor) != 0 &&
                       (major > 0 || minor >= 2) &&
                       XDamageQueryExtension(display_, &event_base, &error_base) != 0;
    }
    if (!has_composite_) return std::nullopt;

    // Redirected here even when the window has a pixmap already: one the X server keeps on its
    // own (say, for a window of another visual) still lacks the covered parts.
    t_last_error = 0;
    const Damage damage = XDamageCreate(display_, top, XDamageReportRawRectangles);
    XCompositeRedirectWindow(display_, top, CompositeRedirectAutomatic);
    XSync(display_, False);
    std::optional<Image> result;
    if (t_last_error == 0) {
      wait_for_repaint();
      t_last_error = 0;
      const Pixmap pixmap = XCompositeNameWindowPixmap(display_, top);
      XSync(display_, False);
      if (t_last_error == 0) {
        // The pixmap starts at the outer corner of the window's border.
        const Rect in_pixmap{rect.x + attributes.border_width, rect.y + attributes.border_width,
                             rect.width, rect.height};
        if (auto image = grab(pixmap, attributes.visual, attributes.depth, in_pixmap)) {
          result = std::move(*image);
        }
        XFreePixmap(display_, pixmap);
      }
    }
    XCompositeUnredirectWindow(display_, top, CompositeRedirectAutomatic);
    XDamageDestroy(display_, damage);
    XSync(display_, False);
    return result;
  }

  static constexpr int kRepaintQuietMs = 60;
  static constexpr int kRepaintLimitMs = 500;

  void wait_for_repaint() {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRepaintLimitMs);
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);  // damage reports; nothing else is selected
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return;
      pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(std::min<long>(left, kRepaintQuietMs))) <= 0) return;
    }
  }

  Result<Image> grab(Drawable drawable, Visual* visual, int depth, const Rect& rect) {
    if (shared_memory_) {
      if (auto image = grab_shared(drawable, visual, depth, rect)) return image;
    }
    return grab_copied(drawable, visual, rect);
  }

  // The pixels travel through the X connection.
  Result<Image> grab_copied(Drawable drawable, Visual* visual, const Rect& rect) {
    t_last_error = 0;
    std::unique_ptr<XImage, XImageDeleter> image(XGetImage(
        display_, drawable, static_cast<int>(rect.x), static_cast<int>(rect.y),
        static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height), AllPlanes, ZPixmap));
    if (!image) return fail(describe_failure("grabbing the pixels", drawable));
    return to_rgba(*image, visual->red_mask, visual->green_mask, visual->blue_mask);
  }

  // The server writes the pixels straight into a shared memory segment, which saves copying a
  // whole screen through the socket twice. Fails (and the caller copies instead) on a remote
  // display or where the server refuses the segment; after one refusal the component stops
  // trying.
  Result<Image> grab_shared(Drawable drawable, Visual* visual, int depth, const Rect& rect) {
    if (!shm_checked_) {
      shm_checked_ = true;
      shared_memory_ = XShmQueryExtension(display_) != 0;
      if (!shared_memory_) return fail("no MIT-SHM");
    }
    XShmSegmentInfo segment{};
    std::unique_ptr<XImage, XImageDeleter> image(
        XShmCreateImage(display_, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment,
                        static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height)));
    if (!image) return fail("XShmCreateImage failed");
    const std::size_t bytes =
        static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height);
    segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (segment.shmid < 0) return fail("shmget failed");
    void* address = shmat(segment.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment.shmid, IPC_RMID, nullptr);
      return fail("shmat failed");
    }
    segment.shmaddr = static_cast<char*>(address);
    image->data = segment.shmaddr;
    segment.readOnly = False;
    t_last_error = 0;
    const bool attached =
        XShmAttach(display_, &segment) != 0 && XSync(display_, False) != 0 && t_last_error == 0;
    // Marked for removal at once: the segment disappears with the last detach, even if we crash.
    shmctl(segment.shmid, IPC_RMID, nullptr);
    Result<Image> result = fail("the X server cannot attach shared memory");
    if (attached) {
      if (XShmGetImage(display_, drawable, image.get(), static_cast<int>(rect.x),
                       static_cast<int>(rect.y), AllPlanes) != 0) {
        result = to_rgba(*image, visual->red_mask, visual->green_mask, visual->blue_mask);
      } else {
        result = fail(describe_failure("grabbing the pixels", drawable));
      }
      XShmDetach(display_, &segment);
      XSync(display_, False);
    } else {
      shared_memory_ = false;
    }
    // A shared-memory image does not own its data; destroying it leaves the segment alone.
    image.reset();
    shmdt(segment.shmaddr);
    return result;
  }

  Result<const Monitor*> find_monitor(MonitorHandle handle) const {
    for (const auto& m : monitors_) {
      if (m.handle == handle) return &m;
    }
    return fail(fmt::format("unknown display {}", handle));
  }

  std::string display_name_;
  ProcessId own_pid_;
  bool shared_memory_ = false;
  bool shm_checked_ = false;
  bool xres_checked_ = false;
  bool composite_checked_ = false;
  bool has_composite_ = false;
  bool has_xres_ = false;
  Display* display_ = nullptr;
  std::optional<Error> connect_error_;
  Window root_ = None;
  std::array<Atom, kAtomCount> atoms_{};
  std::vector<Monitor> monitors_;
};

}  // namespace

void prepare_x11_capture() { prepare_xlib_once(); }

std::unique_ptr<CaptureComponent> make_x11_capture_component(std::string display_name,
                                                             bool shared_memory) {
  return std::make_unique<X11CaptureComponent>(std::move(display_name), shared_memory);
}

}  // namespace selka::platform
