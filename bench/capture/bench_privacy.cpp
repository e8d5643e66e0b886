// What keeping apps out of pictures costs a capture. Runs inside an X session
// (scripts/test-session.sh) and times, in the same run on the same screen, with one window of
// a program named "secretapp" (1000 x 700) in front:
//   capture, no list            - the capture as it is without a list: the window is the picture
//   capture, list matches none  - a list naming another program: the same picture, plus the
//                                 window listing with program names and a mask that finds nothing
//   capture, window excluded    - the list names "secretapp": the display is the picture, with
//                                 the window blacked out
//   display capture, no mask    - the same display picture taken without any of that
//   window listing              - window_areas alone (frames, WM_CLASS, process names)
//   mask, none / one / all      - mask_excluded_windows alone on the display picture: no match,
//                                 the 1000 x 700 window, a window over the whole screen
// and prints the medians. The cost masking adds is the listing plus the mask.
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
#include "median.hpp"
#include "platform/linux/x11_capture.hpp"

// Last: Xlib's macros clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using selka::capture::PrivacyRules;

// The program to keep out, as another program would show it: a titled, managed window whose
// WM_CLASS names it.
Window make_secret_window(Display* display) {
  const int screen = DefaultScreen(display);
  const Window win = XCreateSimpleWindow(display, RootWindow(display, screen), 200, 150, 1000, 700,
                                         0, 0, 0xd02020);
  XStoreName(display, win, "secret");
  XClassHint hint{const_cast<char*>("secretapp"), const_cast<char*>("SecretApp")};
  XSetClassHint(display, win, &hint);
  XMapRaised(display, win);
  XSync(display, False);
  return win;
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
  make_secret_window(display);

  auto component = selka::platform::make_x11_capture_component();
  // Wait until the window manager lists the window.
  bool listed = false;
  for (int i = 0; i < 100 && !listed; ++i) {
    if (auto areas = component->window_areas()) {
      for (const auto& area : *areas) {
        if (std::ranges::find(area.program_names, "secretapp") != area.program_names.end()) {
          listed = true;
        }
      }
    }
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!listed) {
    std::fprintf(stderr, "the window manager never listed the window\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // The bench's own window must be allowed as the subject: no process is "ours" here.
  constexpr selka::platform::ProcessId kNobody = 0xffffffffU;
  bool ok = true;
  auto capture = [&](const PrivacyRules& rules) {
    return [&, rules] {
      auto outcome = selka::capture::capture_frames_private(*component, kNobody, rules);
      if (!outcome || !std::holds_alternative<selka::capture::CapturedFrame>(*outcome)) ok = false;
    };
  };
  const double plain = median_ms(iterations, capture({{}, false}));
  const double unmatched = median_ms(iterations, capture({{"otherapp"}, false}));
  const double excluded = median_ms(iterations, capture({{"secretapp"}, false}));
  const double display_only = median_ms(iterations, [&] {
    auto displays = component->list_displays();
    if (!displays || displays->empty()) {
      ok = false;
      return;
    }
    auto image = component->capture_display(displays->front());
    if (!image || !selka::capture::encode_frame(*image)) ok = false;
  });
  std::vector<selka::platform::WindowArea> areas;
  const double listing = median_ms(iterations, [&] {
    auto listed_now = component->window_areas();
    if (!listed_now) {
      ok = false;
      return;
    }
    areas = std::move(*listed_now);
  });

  auto displays = component->list_displays();
  auto image = displays && !displays->empty() ? component->capture_display(displays->front())
                                              : selka::Result<selka::platform::Image>{};
  if (!image || image->width == 0) {
    std::fprintf(stderr, "no display picture\n");
    return 1;
  }
  const std::vector<std::string> none = {"otherapp"};
  const std::vector<std::string> one = {"secretapp"};
  std::size_t masked_one = 0;
  const double mask_none =
      median_ms(iterations, [&] { selka::capture::mask_excluded_windows(*image, areas, none); });
  const double mask_one = median_ms(
      iterations, [&] { masked_one = selka::capture::mask_excluded_windows(*image, areas, one); });
  const std::vector<selka::platform::WindowArea> whole = {
      {1, {image->x, image->y, image->width, image->height}, {"secretapp"}}};
  const double mask_all =
      median_ms(iterations, [&] { selka::capture::mask_excluded_windows(*image, whole, one); });

  std::printf("privacy mask, screen %u x %u, %zu windows listed, median of %d runs%s\n",
              image->width, image->height, areas.size(), iterations,
              ok ? "" : " (SOME RUNS FAILED)");
  auto row = [](const char* name, double ms) { std::printf("  %-44s %8.2f ms\n", name, ms); };
  row("capture, no list (1000 x 700 window)", plain);
  row("capture, list matches none (same window)", unmatched);
  row("capture, window excluded (display, masked)", excluded);
  row("display capture, no mask", display_only);
  row("window listing with program names", listing);
  row("mask, list matches none", mask_none);
  std::printf("  %-44s %8.2f ms (%zu pixels)\n", "mask, one excluded window", mask_one, masked_one);
  row("mask, excluded window over the whole screen", mask_all);
  row("added, no excluded window (listing + mask)", listing + mask_none);
  row("added, one excluded window (listing + mask)", listing + mask_one);
  std::printf("  %-44s %8.2f ms\n", "measured: list matches none - no list", unmatched - plain);
  XCloseDisplay(display);
  return ok ? 0 : 1;
}
