#include "platform/linux/x11/grab.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <memory>
#include <span>

#include "capture/pixel_layout.hpp"

namespace selka::platform::x11 {

namespace {

struct XImageDeleter {
  void operator()(XImage* image) const {
    if (image != nullptr) XDestroyImage(image);
  }
};
using ImagePtr = std::unique_ptr<XImage, XImageDeleter>;

// Without a compositing manager, how long the owner of a window that was just redirected may go
// without drawing before its pixels count as redrawn, and how long we wait at most.
constexpr int kRepaintQuietMs = 60;
constexpr int kRepaintLimitMs = 500;

}  // namespace

Result<Image> to_rgba(XImage& source, const Visual& visual) {
  const auto width = static_cast<std::uint32_t>(source.width);
  const auto height = static_cast<std::uint32_t>(source.height);
  // The common case, 32-bit pixels of a 24/32-bit TrueColor visual: one of the byte layouts the
  // screen cast's frames come in too.
  if (source.bits_per_pixel == 32 && visual.red_mask == 0xff0000 && visual.green_mask == 0xff00 &&
      visual.blue_mask == 0xff) {
    const auto layout =
        source.byte_order == LSBFirst ? capture::PixelLayout::BGRx : capture::PixelLayout::xRGB;
    const auto stride = static_cast<std::size_t>(source.bytes_per_line);
    return capture::to_rgba(
        std::span(reinterpret_cast<const std::uint8_t*>(source.data), stride * height), width,
        height, stride, layout);
  }

  if (visual.red_mask == 0 || visual.green_mask == 0 || visual.blue_mask == 0) {
    return fail("screen capture supports TrueColor displays only");
  }
  Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uint8_t* out = image.rgba.data();
  auto channel = [](unsigned long pixel, unsigned long mask) {
    const int shift = std::countr_zero(mask);
    const unsigned long max = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, out += 4) {
      const unsigned long pixel = XGetPixel(&source, static_cast<int>(x), static_cast<int>(y));
      out[0] = channel(pixel, visual.red_mask);
      out[1] = channel(pixel, visual.green_mask);
      out[2] = channel(pixel, visual.blue_mask);
      out[3] = 255;
    }
  }
  return image;
}

Grabber::Grabber(Connection& connection, bool shared_memory)
    : x_(connection), shared_memory_(shared_memory) {}

Result<Image> Grabber::grab(Drawable drawable, Visual* visual, int depth, const Rect& rect) {
  if (shared_memory_) {
    if (auto image = grab_shared(drawable, visual, depth, rect)) return image;
  }
  return grab_copied(drawable, visual, rect);
}

// The pixels travel through the X connection.
Result<Image> Grabber::grab_copied(Drawable drawable, Visual* visual, const Rect& rect) {
  Connection::clear_error();
  ImagePtr image(XGetImage(x_.display(), drawable, static_cast<int>(rect.x),
                           static_cast<int>(rect.y), static_cast<unsigned>(rect.width),
                           static_cast<unsigned>(rect.height), AllPlanes, ZPixmap));
  if (!image) return fail(x_.describe_failure("grabbing the pixels", drawable));
  return to_rgba(*image, *visual);
}

// The server writes the pixels straight into a shared memory segment, which saves copying a whole
// screen through the socket twice. Fails (and the caller copies instead) on a remote display or
// where the server refuses the segment.
Result<Image> Grabber::grab_shared(Drawable drawable, Visual* visual, int depth, const Rect& rect) {
  Display* display = x_.display();
  if (!shm_checked_) {
    shm_checked_ = true;
    shared_memory_ = XShmQueryExtension(display) != 0;
    if (!shared_memory_) return fail("no MIT-SHM");
  }
  XShmSegmentInfo segment{};
  ImagePtr image(XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                 &segment, static_cast<unsigned>(rect.width),
                                 static_cast<unsigned>(rect.height)));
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
  Connection::clear_error();
  const bool attached = XShmAttach(display, &segment) != 0 && XSync(display, False) != 0 &&
                        Connection::error_code() == 0;
  // Marked for removal at once: the segment disappears with the last detach, even if we crash.
  shmctl(segment.shmid, IPC_RMID, nullptr);
  Result<Image> result = fail("the X server cannot attach shared memory");
  if (attached) {
    if (XShmGetImage(display, drawable, image.get(), static_cast<int>(rect.x),
                     static_cast<int>(rect.y), AllPlanes) != 0) {
      result = to_rgba(*image, *visual);
    } else {
      result = fail(x_.describe_failure("grabbing the pixels", drawable));
    }
    XShmDetach(display, &segment);
    XSync(display, False);
  } else {
    shared_memory_ = false;
  }
  // A shared-memory image does not own its data; destroying it leaves the segment alone.
  image.reset();
  shmdt(segment.shmaddr);
  return result;
}

// While the window is redirected the X server keeps all of its contents in a pixmap of its own.
// Unless a compositing manager already redirects it, redirecting makes the server expose the
// whole window, so we wait until its owner has redrawn (the drawing stops for a moment, or at
// most kRepaintLimitMs), and the redirection ends with the grab.
std::optional<Image> Grabber::grab_own_pixels(Window top, const XWindowAttributes& attributes,
                                              const Rect& rect) {
  Display* display = x_.display();
  if (!composite_checked_) {
    composite_checked_ = true;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    has_composite_ = XCompositeQueryExtension(display, &event_base, &error_base) != 0 &&
                     XCompositeQueryVersion(display, &major, &minor) != 0 &&
                     (major > 0 || minor >= 2) &&
                     XDamageQueryExtension(display, &event_base, &error_base) != 0;
  }
  if (!has_composite_) return std::nullopt;

  // Redirected here even when the window has a pixmap already: one the X server keeps on its own
  // (say, for a window of another visual) still lacks the covered parts.
  Connection::clear_error();
  const Damage damage = XDamageCreate(display, top, XDamageReportRawRectangles);
  XCompositeRedirectWindow(display, top, CompositeRedirectAutomatic);
  XSync(display, False);
  std::optional<Image> result;
  if (Connection::error_code() == 0) {
    wait_for_repaint();
    Connection::clear_error();
    const Pixmap pixmap = XCompositeNameWindowPixmap(display, top);
    XSync(display, False);
    if (Connection::error_code() == 0) {
      // The pixmap starts at the outer corner of the window's border.
      const Rect in_pixmap{rect.x + attributes.border_width, rect.y + attributes.border_width,
                           rect.width, rect.height};
      if (auto image = grab(pixmap, attributes.visual, attributes.depth, in_pixmap)) {
        result = std::move(*image);
      }
      XFreePixmap(display, pixmap);
    }
  }
  XCompositeUnredirectWindow(display, top, CompositeRedirectAutomatic);
  XDamageDestroy(display, damage);
  XSync(display, False);
  return result;
}

void Grabber::wait_for_repaint() {
  Display* display = x_.display();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRepaintLimitMs);
  for (;;) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);  // damage reports; nothing else is selected
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    pollfd pfd{ConnectionNumber(display), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(std::min<long>(left, kRepaintQuietMs))) <= 0) return;
  }
}

}  // namespace selka::platform::x11
