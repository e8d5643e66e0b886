#pragma once
// Pixels from the X server: a drawable's rectangle through the connection (XGetImage) or a
// shared memory segment (MIT-SHM), and a window's own pixels, covered parts included, through the
// Composite extension.

#include <X11/Xlib.h>

#include <optional>

#include "core/result.hpp"
#include "platform/capture.hpp"
#include "platform/linux/x11/connection.hpp"

namespace selka::platform::x11 {

// Converts an image whose pixels follow a TrueColor visual's masks into RGBA with opaque alpha.
Result<Image> to_rgba(XImage& source, const Visual& visual);

class Grabber {
 public:
  // With `shared_memory` the pixels come through a fresh MIT-SHM segment where the server allows
  // it; after one refusal the grabber stops trying.
  Grabber(Connection& connection, bool shared_memory);

  // `rect` in the drawable's coordinates.
  Result<Image> grab(Drawable drawable, Visual* visual, int depth, const Rect& rect);

  // The top-level window's own pixels of `rect` (in its coordinates), covered parts included.
  // nullopt when the server cannot do it; the caller then grabs from the screen.
  std::optional<Image> grab_own_pixels(Window top, const XWindowAttributes& attributes,
                                       const Rect& rect);

 private:
  Result<Image> grab_copied(Drawable drawable, Visual* visual, const Rect& rect);
  Result<Image> grab_shared(Drawable drawable, Visual* visual, int depth, const Rect& rect);
  void wait_for_repaint();

  Connection& x_;
  bool shared_memory_;
  bool shm_checked_ = false;
  bool composite_checked_ = false;
  bool has_composite_ = false;
};

}  // namespace selka::platform::x11
