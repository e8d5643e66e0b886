// Portal-versus-X11 capture benchmark. Runs inside scripts/wayland-session.sh nested in
// scripts/test-session.sh (see run.sh): the same synthetic desktop is shown on the Wayland
// output (a 1920 x 1080 XWayland window covering it) and painted as the root background of the
// Xvfb display named by SELKA_BENCH_X11_DISPLAY. Then, in one process and one run:
//   portal, first picture   - the whole capture_frames command when no stream is open yet:
//                             portal session, consent, PipeWire stream, first frame, convert,
//                             encode; then again after closing the stream (consent restored
//                             from the token, the screen changing every 20 ms)
//   portal, open stream     - the whole command while the stream stays open (median)
//   x11                     - the whole command on the X11 path (median)
//   idle CPU                - CPU time per second of this process and of the compositor, the
//                             portal backend and PipeWire, with the stream open on a still
//                             screen, then with it closed
//
//   bench_portal [iterations] [idle-seconds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_path.hpp"
#include "commands/host_commands.hpp"
#include "platform/linux/portal/screen_cast.hpp"
#include "platform/linux/x11/x11_capture.hpp"
#include "support/stats.hpp"
#include "synthetic_desktop.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Shows the picture in a window of its size, at the origin, on the given X display; on XWayland
// the compositor composites it into the output like any other window.
// Returns the window shown (the root window for `as_root`), or 0.
Window show_picture(Display* display, const std::vector<std::uint32_t>& pixels, int width,
                    int height, bool as_root) {
  const int screen = DefaultScreen(display);
  if (DefaultDepth(display, screen) != 24) return 0;
  const Window root = RootWindow(display, screen);
  Window target = root;
  if (!as_root) {
    target = XCreateSimpleWindow(display, root, 0, 0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, 0, 0);
    XStoreName(display, target, "bench desktop");
  }
  const Pixmap pixmap = XCreatePixmap(display, target, static_cast<unsigned>(width),
                                      static_cast<unsigned>(height), 24);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels.data())),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  const GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  image->data = nullptr;
  XDestroyImage(image);
  XFreeGC(display, gc);
  XSetWindowBackgroundPixmap(display, target, pixmap);
  if (!as_root) XMapWindow(display, target);
  XClearWindow(display, target);
  XFreePixmap(display, pixmap);
  XSync(display, False);
  return target;
}

// Repaints one pixel of `window` every 20 ms until `done`, on its own X connection. wlroots sends
// a screen copy only for a changed screen, and its record of what a client has already seen is
// kept per client, not per cast: a new cast of the same portal on a still screen waits for the
// next change. Real desktops change all the time (the companion's own avatar moves); this stands
// in for that.
class Repainter {
 public:
  explicit Repainter(Window window) : window_(window), thread_([this] { run(); }) {}
  ~Repainter() {
    done_ = true;
    thread_.join();
  }

 private:
  void run() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    while (!done_) {
      XClearArea(display, window_, 0, 0, 1, 1, False);
      XFlush(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    XCloseDisplay(display);
  }
  Window window_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

double cpu_seconds_self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of every process whose command name is `name`, in seconds.
double cpu_seconds_of(const std::string& name) {
  double total = 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != name.substr(0, 15)) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    total += (std::stod(fields[11]) + std::stod(fields[12])) / tick;  // utime, stime
  }
  return total;
}

struct CpuUse {
  std::map<std::string, double> percent;
};

CpuUse measure_cpu(int seconds) {
  const std::vector<std::string> others = {"sway", "xdg-desktop-por", "pipewire", "wireplumber",
                                           "Xwayland"};
  std::map<std::string, double> before;
  for (const auto& n : others) before[n] = cpu_seconds_of(n);
  const double self_before = cpu_seconds_self();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = ms_since(start) / 1000;
  CpuUse use;
  use.percent["this process"] = (cpu_seconds_self() - self_before) / wall * 100;
  for (const auto& n : others) use.percent[n] = (cpu_seconds_of(n) - before[n]) / wall * 100;
  return use;
}

struct CommandTimer {
  selka::CommandRegistry registry;
  explicit CommandTimer(selka::CaptureComponentFactory factory) {
    selka::register_capture_commands(registry, selka::HostServices{.make_capture = factory});
  }
  // Milliseconds of one capture_frames call, or a negative value on failure.
  double once(std::string* error = nullptr) {
    std::promise<selka::Result<selka::json>> promise;
    auto answer = promise.get_future();
    const auto start = Clock::now();
    registry.dispatch(
        "capture_frames", selka::json::object(), selka::Invocation{},
        [&promise](selka::Result<selka::json> r) { promise.set_value(std::move(r)); });
    auto result = answer.get();
    const double ms = ms_since(start);
    if (!result) {
      if (error) *error = result.error().message;
      return -1;
    }
    return ms;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  const char* x11_name = std::getenv("SELKA_BENCH_X11_DISPLAY");
  Display* xwayland = XOpenDisplay(nullptr);
  Display* xvfb = x11_name ? XOpenDisplay(x11_name) : nullptr;
  if (!xwayland || !xvfb) {
    std::fprintf(stderr,
                 "bench_portal: needs DISPLAY (XWayland) and SELKA_BENCH_X11_DISPLAY; "
                 "run bench/capture/run.sh\n");
    return 1;
  }
  const int width = DisplayWidth(xvfb, DefaultScreen(xvfb));
  const int height = DisplayHeight(xvfb, DefaultScreen(xvfb));
  const auto pixels = selka::bench::synthetic_desktop(width, height);
  const Window shown = show_picture(xwayland, pixels, width, height, false);
  if (!show_picture(xvfb, pixels, width, height, true) || !shown) {
    std::fprintf(stderr, "bench_portal: needs 24-bit displays\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // Let the compositor show the window.

  const auto data_dir =
      std::filesystem::temp_directory_path() / ("bench_portal_" + std::to_string(getpid()));
  auto cast =
      std::make_shared<selka::platform::PortalScreenCast>(selka::platform::PortalCaptureOptions{
          .restore_token_file = data_dir / "token", .idle_close = std::chrono::hours(1)});
  CommandTimer portal([cast] { return selka::platform::make_portal_capture_component(cast); });
  CommandTimer x11(
      [name = std::string(x11_name)] { return selka::platform::make_x11_capture_component(name); });

  std::string error;
  const double first = portal.once(&error);
  if (first < 0) {
    // The X11 figure still stands; the portal's reason is the finding.
    std::vector<double> x11_ms;
    for (int i = 0; i < iterations; ++i) x11_ms.push_back(x11.once(&error));
    std::printf("screen %d x %d, median of %d runs\n", width, height, iterations);
    std::printf("  %-44s %9.1f ms\n", "x11: capture_frames (Xvfb root)", bench::median(x11_ms));
    std::printf("  portal: no picture on this machine: %s\n", error.c_str());
    std::filesystem::remove_all(data_dir);
    return 1;
  }
  cast->close();
  double restored = 0;  // The token from the first start is handed back.
  {
    Repainter repaint(shown);
    restored = portal.once(&error);
  }
  std::vector<double> portal_ms, x11_ms;
  bool ok = restored >= 0;
  // Interleaved, so both paths see the same load.
  for (int i = 0; i < iterations; ++i) {
    const double p = portal.once(&error);
    const double x = x11.once(&error);
    ok = ok && p >= 0 && x >= 0;
    portal_ms.push_back(p);
    x11_ms.push_back(x);
  }
  const unsigned sessions = cast->sessions_started();
  const CpuUse open_use = measure_cpu(idle_seconds);
  cast->close();
  const CpuUse closed_use = measure_cpu(idle_seconds);

  std::printf("screen %d x %d, median of %d runs, interleaved\n", width, height, iterations);
  std::printf("  %-44s %9.1f ms\n", "portal: first picture (new session + stream)", first);
  std::printf("  %-44s %9.1f ms\n", "portal: first picture after restart (token)", restored);
  std::printf("  %-44s %9.1f ms\n", "portal: capture_frames, stream open",
              bench::median(portal_ms));
  std::printf("  %-44s %9.1f ms\n", "x11: capture_frames (Xvfb root)", bench::median(x11_ms));
  std::printf("  portal sessions started: %u (2 expected: the first start and the restart)\n",
              sessions);
  std::printf("idle CPU over %d s, still screen (%% of one core): stream open | closed\n",
              idle_seconds);
  for (const auto& [name, pct] : open_use.percent) {
    std::printf("  %-44s %6.2f %% | %6.2f %%\n", name.c_str(), pct, closed_use.percent.at(name));
  }
  std::filesystem::remove_all(data_dir);
  XCloseDisplay(xwayland);
  XCloseDisplay(xvfb);
  return ok && sessions == 2 ? 0 : 1;
}
