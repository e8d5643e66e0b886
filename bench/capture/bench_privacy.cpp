// What keeping apps out of pictures costs a capture. Runs inside an X session
// (scripts/test-session.sh) and times, in the same run on the same screen, with one window of
// a program named "secretapp" (1000 x 700) in front, first alone, then with nine other
// programs' windows behind it:
//   capture, no list            - the capture as it is without a list: the window is the picture
//   capture, list matches none  - a list naming another program: the same picture, plus the
//                                 window listing with program names and a mask that finds nothing
//   capture, window excluded    - the list names "secretapp": the display is the picture, with
//                                 the window blacked out
//   display capture, no mask    - the same display picture taken without any of that
//   window listing              - window_areas alone (frames, WM_CLASS, process names)
//   mask, none / one / all      - mask_excluded_windows alone on the display picture: no match,
//                                 the 1000 x 700 window, a window over the whole screen
// and prints the medians. The cost masking adds is at most the listing plus the mask (the
// listing stands in for the one the plain capture makes to choose its window).
//
//   bench_privacy [iterations]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "capture/privacy_mask.hpp"
#include "platform/linux/x11/x11_capture.hpp"
#include "support/stats.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

namespace {

using selka::capture::PrivacyRules;

// A titled, managed window whose WM_CLASS names its program, as another program's would.
Window make_window(Display* display, int x, int y, unsigned width, unsigned height,
                   unsigned long pixel, const char* instance) {
  const int screen = DefaultScreen(display);
  const Window win =
      XCreateSimpleWindow(display, RootWindow(display, screen), x, y, width, height, 0, 0, pixel);
  XStoreName(display, win, instance);
  XClassHint hint{const_cast<char*>(instance), const_cast<char*>("BenchApp")};
  XSetClassHint(display, win, &hint);
  // Toolkits name their process; without it every listing asks the X-Resource extension. Any
  // process but this one, whose own windows are never listed: the X server takes it on trust.
  const unsigned long pid = static_cast<unsigned long>(::getppid());
  XChangeProperty(display, win, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapRaised(display, win);
  XSync(display, False);
  return win;
}

// Waits until the window manager lists `count` windows.
bool wait_listed(selka::platform::CaptureComponent& component, std::size_t count) {
  for (int i = 0; i < 400; ++i) {
    if (auto areas = component.window_areas(); areas && areas->size() >= count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Figures {
  std::size_t windows = 0;
  double plain = 0;
  double unmatched = 0;
  double excluded = 0;
  double display_only = 0;
  double listing = 0;
  double mask_none = 0;
  double mask_one = 0;
  double mask_all = 0;
  std::size_t masked_one = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool ok = true;
};

Figures measure(selka::platform::CaptureComponent& component, int iterations) {
  Figures f;
  // The bench's own windows must be allowed as the subject: no process is "ours" here.
  constexpr selka::platform::ProcessId kNobody = 0xffffffffU;
  auto capture = [&](const PrivacyRules& rules) {
    return [&, rules] {
      auto outcome = selka::capture::capture_frames_private(component, kNobody, rules);
      if (!outcome || !std::holds_alternative<selka::capture::CapturedFrame>(*outcome)) {
        f.ok = false;
      }
    };
  };
  f.plain = bench::median_ms(iterations, capture({{}, false}));
  f.unmatched = bench::median_ms(iterations, capture({{"otherapp"}, false}));
  f.excluded = bench::median_ms(iterations, capture({{"secretapp"}, false}));
  f.display_only = bench::median_ms(iterations, [&] {
    auto displays = component.list_displays();
    if (!displays || displays->empty()) {
      f.ok = false;
      return;
    }
    auto image = component.capture_display(displays->front());
    if (!image || !selka::capture::encode_frame(*image)) f.ok = false;
  });
  std::vector<selka::platform::WindowArea> areas;
  f.listing = bench::median_ms(iterations, [&] {
    auto listed = component.window_areas();
    if (!listed) {
      f.ok = false;
      return;
    }
    areas = std::move(*listed);
  });
  f.windows = areas.size();

  auto displays = component.list_displays();
  auto image = displays && !displays->empty() ? component.capture_display(displays->front())
                                              : selka::Result<selka::platform::Image>{};
  if (!image || image->width == 0) {
    f.ok = false;
    return f;
  }
  f.width = image->width;
  f.height = image->height;
  const std::vector<std::string> none = {"otherapp"};
  const std::vector<std::string> one = {"secretapp"};
  f.mask_none = bench::median_ms(
      iterations, [&] { selka::capture::mask_excluded_windows(*image, areas, none); });
  f.mask_one = bench::median_ms(iterations, [&] {
    f.masked_one = selka::capture::mask_excluded_windows(*image, areas, one);
  });
  const std::vector<selka::platform::WindowArea> whole = {
      {1, {image->x, image->y, image->width, image->height}, {"secretapp"}}};
  f.mask_all = bench::median_ms(iterations,
                                [&] { selka::capture::mask_excluded_windows(*image, whole, one); });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  selka::platform::prepare_x11_capture();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 1;
  }
  auto component = selka::platform::make_x11_capture_component();

  // The excluded program's window alone, then with nine other programs' windows behind it.
  const Window secret = make_window(display, 200, 150, 1000, 700, 0xd02020, "secretapp");
  if (!wait_listed(*component, 1)) {
    std::fprintf(stderr, "the window manager never listed the window\n");
    return 1;
  }
  const Figures alone = measure(*component, iterations);
  for (int i = 0; i < 9; ++i) {
    make_window(display, 60 + 150 * i, 80 + 60 * i, 500, 350, 0x2040d0 + 0x101010UL * i,
                "otherprogram");
  }
  XRaiseWindow(display, secret);
  XSync(display, False);
  if (!wait_listed(*component, 10)) {
    std::fprintf(stderr, "the window manager never listed the other windows\n");
    return 1;
  }
  const Figures busy = measure(*component, iterations);

  std::printf("privacy mask, screen %u x %u, median of %d runs%s\n", alone.width, alone.height,
              iterations, alone.ok && busy.ok ? "" : " (SOME RUNS FAILED)");
  std::printf("  %-46s %10zu %10zu\n", "windows on screen", alone.windows, busy.windows);
  auto row = [&](const char* name, double Figures::*member) {
    std::printf("  %-46s %7.2f ms %7.2f ms\n", name, alone.*member, busy.*member);
  };
  row("capture, no list (1000 x 700 window)", &Figures::plain);
  row("capture, list matches none (same window)", &Figures::unmatched);
  row("capture, window excluded (display, masked)", &Figures::excluded);
  row("display capture, no mask", &Figures::display_only);
  row("window listing with program names", &Figures::listing);
  row("mask, list matches none", &Figures::mask_none);
  row("mask, the excluded window", &Figures::mask_one);
  row("mask, excluded window over the whole screen", &Figures::mask_all);
  // The listing replaces the plain capture's own, so listing + mask is an upper bound; the
  // difference of the two window captures is what a list costs where nothing is excluded.
  std::printf("  %-46s %7.2f ms %7.2f ms\n", "added, none excluded (list matches none - no list)",
              alone.unmatched - alone.plain, busy.unmatched - busy.plain);
  std::printf("  %-46s %7.2f ms %7.2f ms\n", "at most, none excluded (listing + mask)",
              alone.listing + alone.mask_none, busy.listing + busy.mask_none);
  std::printf("  %-46s %7.2f ms %7.2f ms\n", "at most, one excluded (listing + mask)",
              alone.listing + alone.mask_one, busy.listing + busy.mask_one);
  std::printf("  %-46s %10zu %10zu\n", "pixels blacked out for the excluded window",
              alone.masked_one, busy.masked_one);
  XCloseDisplay(display);
  return alone.ok && busy.ok ? 0 : 1;
}
