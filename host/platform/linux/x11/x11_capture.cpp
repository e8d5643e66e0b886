#include "platform/linux/x11/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <fmt/format.h>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/x11/connection.hpp"
#include "platform/linux/x11/grab.hpp"
#include "platform/linux/x11/window_tree.hpp"

namespace selka::platform {

namespace {

using x11::Connection;
using x11::Rect;

struct Monitor {
  MonitorHandle handle = 0;
  Rect rect;
  bool primary = false;
};

// The component answers from three parts over one connection: the window tree (which windows,
// where, whose), the grabber (their pixels) and XRandR (the displays).
class X11CaptureComponent final : public CaptureComponent {
 public:
  X11CaptureComponent(std::string display_name, bool shared_memory)
      : display_name_(std::move(display_name)),
        own_pid_(static_cast<ProcessId>(::getpid())),
        shared_memory_(shared_memory) {}

  Result<std::vector<WindowHandle>> list_windows() override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    auto windows = tree_->candidates();
    if (!windows) return std::unexpected(windows.error());
    std::vector<WindowHandle> handles;
    for (const auto& facts : *windows) handles.push_back(facts.window);
    return handles;
  }

  Result<ProcessId> window_pid(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    return tree_->pid_of(static_cast<Window>(handle));
  }

  Result<bool> window_is_minimized(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    return tree_->is_minimized(static_cast<Window>(handle));
  }

  Result<std::uint32_t> window_frame_width(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    auto frame = tree_->frame_rect(static_cast<Window>(handle));
    if (!frame) return std::unexpected(frame.error());
    return static_cast<std::uint32_t>(frame->width);
  }

  Result<std::uint32_t> window_frame_height(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    auto frame = tree_->frame_rect(static_cast<Window>(handle));
    if (!frame) return std::unexpected(frame.error());
    return static_cast<std::uint32_t>(frame->height);
  }

  Result<Image> capture_window(WindowHandle handle) override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    const auto window = static_cast<Window>(handle);
    auto frame = tree_->frame_rect(window);
    if (!frame) return std::unexpected(frame.error());
    // Grab from the top-level ancestor, the window manager's frame, which holds the decorations
    // as well as the client. Under a compositing manager the frame is redirected and the grab
    // yields its own pixels even where other windows cover it.
    auto top = tree_->toplevel_of(window);
    if (!top) return std::unexpected(top.error());
    XWindowAttributes attributes;
    Connection::clear_error();
    if (XGetWindowAttributes(x_->display(), *top, &attributes) == 0) {
      return fail(x_->describe_failure("reading the frame", *top));
    }
    if (attributes.map_state != IsViewable) {
      return fail(fmt::format("window 0x{:x} is not on screen", window));
    }
    auto origin = tree_->root_origin(*top);
    if (!origin) return std::unexpected(origin.error());
    const Rect top_rect{origin->first, origin->second, attributes.width, attributes.height};
    // Only the part on the screen has pixels; the rest of a window dragged half off screen does
    // not exist without a compositing manager.
    const Rect visible = intersect(intersect(*frame, top_rect), x_->screen_rect());
    if (visible.empty()) return fail(fmt::format("window 0x{:x} is off screen", window));
    const Rect inside{visible.x - top_rect.x, visible.y - top_rect.y, visible.width,
                      visible.height};
    // Without a compositing manager the screen holds, where another window (such as the app's
    // own compact window) lies over this one, that window's pixels and not this one's.
    if (tree_->covered(*top, visible)) {
      if (auto own = grabber_->grab_own_pixels(*top, attributes, inside)) {
        own->x = visible.x;
        own->y = visible.y;
        return std::move(*own);
      }
    }
    auto image = grabber_->grab(*top, attributes.visual, attributes.depth, inside);
    if (image) {
      image->x = visible.x;
      image->y = visible.y;
    }
    return image;
  }

  Result<std::vector<MonitorHandle>> list_displays() override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    monitors_.clear();
    Display* display = x_->display();
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XRRQueryExtension(display, &event_base, &error_base) != 0 &&
        XRRQueryVersion(display, &major, &minor) != 0 && (major > 1 || minor >= 5)) {
      int count = 0;
      std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> monitors(
          XRRGetMonitors(display, x_->root(), True, &count), &XRRFreeMonitors);
      if (!monitors && count != 0) {
        return fail(x_->describe_failure("listing the monitors", x_->root()));
      }
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors.get()[i];
        monitors_.push_back(Monitor{static_cast<MonitorHandle>(m.name),
                                    Rect{m.x, m.y, m.width, m.height}, m.primary != 0});
      }
    } else {
      // Without RandR 1.5 the X screen is the one display there is.
      monitors_.push_back(Monitor{kWholeScreen, x_->screen_rect(), true});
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
    const Rect visible = intersect((*monitor)->rect, x_->screen_rect());
    if (visible.empty()) return fail(fmt::format("display {} lies outside the screen", handle));
    Display* display = x_->display();
    const int screen = DefaultScreen(display);
    auto image = grabber_->grab(x_->root(), DefaultVisual(display, screen),
                                DefaultDepth(display, screen), visible);
    if (image) {
      image->x = visible.x;
      image->y = visible.y;
    }
    return image;
  }

  bool distinguishes_windows() const override { return true; }

  Result<std::vector<WindowArea>> window_areas() override {
    if (auto ok = connect(); !ok) return std::unexpected(ok.error());
    auto windows = tree_->candidates();
    if (!windows) return std::unexpected(windows.error());
    // Every query costs a round trip to the X server, so what the candidate test learnt is used
    // again rather than asked twice.
    std::vector<WindowArea> areas;
    for (const auto& facts : *windows) {
      // Minimised windows show nowhere.
      if (facts.minimized) continue;
      const Rect& f = facts.frame;
      const ProcessId pid = facts.named_pid
                                ? *facts.named_pid
                                : tree_->client_pid(facts.window).value_or(x11::kUnknownProcess);
      areas.push_back(WindowArea{facts.window, ScreenRect{f.x, f.y, f.width, f.height},
                                 tree_->program_names(facts.window, pid), pid});
    }
    return areas;
  }

 private:
  static constexpr MonitorHandle kWholeScreen = 1;

  // The connection opens on first use; once it has failed, every later call answers the same.
  Result<void> connect() {
    if (x_) return {};
    if (connect_error_) return std::unexpected(*connect_error_);
    auto opened = Connection::open(display_name_);
    if (!opened) {
      connect_error_ = opened.error();
      return std::unexpected(*connect_error_);
    }
    x_ = std::move(*opened);
    tree_.emplace(*x_, own_pid_);
    grabber_.emplace(*x_, shared_memory_);
    return {};
  }

  Result<const Monitor*> find_monitor(MonitorHandle handle) const {
    for (const auto& m : monitors_) {
      if (m.handle == handle) return &m;
    }
    return fail(fmt::format("unknown display {}", handle));
  }

  std::string display_name_;
  ProcessId own_pid_;
  bool shared_memory_;
  std::optional<Error> connect_error_;
  // The parts refer to the connection, so they are declared after it and go first.
  std::unique_ptr<Connection> x_;
  std::optional<x11::WindowTree> tree_;
  std::optional<x11::Grabber> grabber_;
  std::vector<Monitor> monitors_;
};

}  // namespace

void prepare_x11_capture() { x11::prepare_xlib(); }

std::unique_ptr<CaptureComponent> make_x11_capture_component(std::string display_name,
                                                             bool shared_memory) {
  return std::make_unique<X11CaptureComponent>(std::move(display_name), shared_memory);
}

}  // namespace selka::platform
