// Screen-capture benchmark. Runs inside an X session (scripts/test-session.sh): paints a
// synthetic desktop (flat panels, text-like strokes, a photo-like region) as the root background,
// then times, on the same pixels and in the same run:
//   grab     - the capture component's display grab of the primary monitor, through XGetImage
//              and, for comparison, through a fresh MIT-SHM segment
//   encode   - encode_jpeg (libjpeg-turbo, JFIF 1.2, 1x1 sampling, quality 75)
//   base64   - base64_encode of the JPEG
//   command  - the whole capture_frames command: worker thread, X connection, window listing,
//              display fallback, grab, encode, base64, JSON
//   floor    - libjpeg-turbo alone on the same pixels with the same settings
//   import   - ImageMagick's `import -window root -quality 75 out.jpg`, a separate process
//   window   - a 1400 x 900 window's grab, alone and with a 320 x 264 window over it (the
//              compact window's case: the grab goes through Composite and waits for the
//              window's repaint)
// and prints the median milliseconds and the JPEG sizes.
//
//   bench_capture [iterations]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/stats.hpp"
#include "synthetic_desktop.hpp"
#include "capture/capture.hpp"
#include "commands/host_commands.hpp"
#include "platform/linux/x11/x11_capture.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above, and jpeglib.h
// needs FILE from <cstdio>.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <jpeglib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes the picture the root window's background, so both our grab and `import -window root`
// see it without any window in the way.
bool paint_root(Display* display, const std::vector<std::uint32_t>& pixels, int width, int height) {
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  if (DefaultDepth(display, screen) != 24) return false;
  const Pixmap pixmap =
      XCreatePixmap(display, root, static_cast<unsigned>(width), static_cast<unsigned>(height), 24);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<std::uint32_t*>(pixels.data())),
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  const GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  image->data = nullptr;  // Owned by `pixels`.
  XDestroyImage(image);
  XFreeGC(display, gc);
  XSetWindowBackgroundPixmap(display, root, pixmap);
  XClearWindow(display, root);
  XFreePixmap(display, pixmap);
  XSync(display, False);
  return true;
}

// Maps and touches fresh anonymous memory of one frame's size: the price of page faults, which
// every stage that allocates a frame-sized buffer pays.
void touch_fresh_pages(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  auto* bytes_p = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < bytes; i += 4096) bytes_p[i] = 1;
  munmap(p, bytes);
}

// libjpeg-turbo on its own: the same settings as encode_jpeg, no validation, no copy out.
unsigned long floor_encode(const selka::platform::Image& image) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  cinfo.JFIF_minor_version = 2;
  for (int c = 0; c < 3; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.rgba.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return size;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "bench_capture: no X display; run it under scripts/test-session.sh\n");
    return 1;
  }
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));
  if (!paint_root(display, selka::bench::synthetic_desktop(width, height), width, height)) {
    std::fprintf(stderr, "bench_capture: needs a 24-bit display\n");
    return 1;
  }

  auto component = selka::platform::make_x11_capture_component();
  auto displays = component->list_displays();
  if (!displays || displays->empty()) {
    std::fprintf(stderr, "bench_capture: no display: %s\n",
                 displays ? "empty list" : displays.error().message.c_str());
    return 1;
  }
  const auto monitor = displays->front();
  auto first = component->capture_display(monitor);
  if (!first) {
    std::fprintf(stderr, "bench_capture: grab failed: %s\n", first.error().message.c_str());
    return 1;
  }
  const selka::platform::Image image = std::move(*first);
  const auto jpeg = selka::capture::encode_jpeg(image);
  if (!jpeg) {
    std::fprintf(stderr, "bench_capture: encode failed: %s\n", jpeg.error().message.c_str());
    return 1;
  }
  const std::string base64 = selka::capture::base64_encode(*jpeg);

  // The stages run on one worker thread, as the command runs them: glibc serves a worker's
  // large buffers from a thread arena that keeps its pages, whereas the main arena hands them
  // back to the kernel after each grab, and fresh pages are expensive on some machines.
  auto shared = selka::platform::make_x11_capture_component({}, true);
  auto shared_displays = shared->list_displays();
  double grab = 0;
  bool grab_ok = true;
  double grab_shared = 0;
  double fresh_pages = 0;
  double encode = 0;
  double b64 = 0;
  double floor = 0;
  unsigned long floor_size = 0;
  std::thread([&] {
    auto checked = [&](selka::platform::CaptureComponent& c) {
      auto grabbed = c.capture_display(monitor);
      if (!grabbed || grabbed->rgba != image.rgba) grab_ok = false;
    };
    grab = bench::median_ms(iterations, [&] { checked(*component); });
    grab_shared = bench::median_ms(iterations, [&] { checked(*shared); });
    fresh_pages = bench::median_ms(iterations, [&] { touch_fresh_pages(image.rgba.size()); });
    encode = bench::median_ms(iterations, [&] { (void)selka::capture::encode_jpeg(image); });
    b64 = bench::median_ms(iterations, [&] { (void)selka::capture::base64_encode(*jpeg); });
    floor = bench::median_ms(iterations, [&] { floor_size = floor_encode(image); });
  }).join();

  selka::CommandRegistry registry;
  selka::register_capture_commands(registry, selka::HostServices{.make_capture = [] {
                                     return selka::platform::make_x11_capture_component();
                                   }});
  std::size_t answer_chars = 0;
  bool command_ok = true;
  const double command = bench::median_ms(iterations, [&] {
    std::promise<selka::Result<selka::json>> promise;
    auto answer = promise.get_future();
    registry.dispatch(
        "capture_frames", selka::json::object(), selka::Invocation{},
        [&promise](selka::Result<selka::json> r) { promise.set_value(std::move(r)); });
    auto result = answer.get();
    if (!result) {
      command_ok = false;
      return;
    }
    answer_chars = (*result)[0]["imageBase64"].get_ref<const std::string&>().size();
  });

  const std::string import_path = "/tmp/bench_capture_import_" + std::to_string(getpid()) + ".jpg";
  const std::string import_command =
      "import -window root -quality 75 " + import_path + " >/dev/null 2>&1";
  bool import_ok = true;
  const double import_ms = bench::median_ms(std::max(3, iterations / 3), [&] {
    if (std::system(import_command.c_str()) != 0) import_ok = false;
  });
  struct stat st {};
  const long import_size = stat(import_path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
  std::remove(import_path.c_str());

  // A window grab, uncovered and covered.
  auto make_window = [&](int x, int y, int w, int h, unsigned long pixel) {
    const Window win =
        XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(w),
                            static_cast<unsigned>(h), 0, 0, pixel);
    XStoreName(display, win, "bench window");
    XMapWindow(display, win);
    XSync(display, False);
    for (int i = 0; i < 250; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display, win, &a) != 0 && a.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return win;
  };
  const Window subject = make_window(100, 80, 1400, 900, 0x20c040);
  bool window_ok = true;
  auto grab_window = [&] {
    auto c = selka::platform::make_x11_capture_component();
    if (!c->capture_window(subject)) window_ok = false;
  };
  const double window_alone = bench::median_ms(iterations, grab_window);
  const Window cover = make_window(1000, 600, 320, 264, 0x2040d0);
  const double window_covered = bench::median_ms(iterations, grab_window);
  XDestroyWindow(display, cover);
  XDestroyWindow(display, subject);
  XSync(display, False);

  std::printf("screen %d x %d, median of %d runs\n", width, height, iterations);
  std::printf("  %-34s %9.1f ms\n", "grab (XGetImage, to RGBA)", grab);
  std::printf("  %-34s %9.1f ms\n", "  alternative: MIT-SHM, to RGBA", grab_shared);
  if (!grab_ok) std::printf("  (a grab FAILED or differed from the first one)\n");
  std::printf("  %-34s %9.1f ms   %8zu bytes\n", "encode (encode_jpeg)", encode, jpeg->size());
  std::printf("  %-34s %9.1f ms   %8zu chars\n", "base64", b64, base64.size());
  std::printf("  %-34s %9.1f ms   %8zu chars%s\n", "whole capture_frames command", command,
              answer_chars, command_ok ? "" : "  (FAILED)");
  std::printf("  %-34s %9.1f ms   %8lu bytes\n", "floor: libjpeg-turbo alone", floor, floor_size);
  std::printf("  %-34s %9.1f ms   %8ld bytes%s\n", "ImageMagick import -quality 75", import_ms,
              import_size, import_ok ? "" : "  (FAILED)");
  std::printf("  %-34s %9.1f ms%s\n", "window grab, 1400 x 900, uncovered", window_alone,
              window_ok ? "" : "  (FAILED)");
  std::printf("  %-34s %9.1f ms\n", "  same, 320 x 264 window over it", window_covered);
  std::printf("  %-34s %9.1f ms   (machine: fresh pages for one frame)\n",
              "page faults, one RGBA frame", fresh_pages);
  XCloseDisplay(display);
  return command_ok && import_ok && grab_ok && window_ok ? 0 : 1;
}
