#pragma once
// Helpers shared by the X11 tests that stand other programs' windows up under a real window
// manager: a plain window of one colour, or a 32-bit one with an alpha channel (fully
// transparent) as a toolkit makes for a transparent window, asking to be placed where it says.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>

namespace selka::testing::x11 {

struct PlainWindow {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::uint32_t rgb = 0x808080;
  bool argb = false;
};

// Created unmapped, with the position and size as the user's wish (USPosition, USSize), so that
// the window manager keeps them.
inline Window create_plain_window(Display* display, const PlainWindow& spec) {
  const Window root = DefaultRootWindow(display);
  Window w = None;
  XVisualInfo argb{};
  if (spec.argb && XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &argb)) {
    XSetWindowAttributes attrs{};
    attrs.colormap = XCreateColormap(display, root, argb.visual, AllocNone);
    attrs.border_pixel = 0;
    attrs.background_pixel = 0;
    w = XCreateWindow(display, root, spec.x, spec.y, static_cast<unsigned>(spec.width),
                      static_cast<unsigned>(spec.height), 0, 32, InputOutput, argb.visual,
                      CWColormap | CWBorderPixel | CWBackPixel, &attrs);
  } else {
    w = XCreateSimpleWindow(display, root, spec.x, spec.y, static_cast<unsigned>(spec.width),
                            static_cast<unsigned>(spec.height), 0, 0, spec.rgb);
  }
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.x = spec.x;
  hints.y = spec.y;
  hints.width = spec.width;
  hints.height = spec.height;
  XSetWMNormalHints(display, w, &hints);
  return w;
}

}  // namespace selka::testing::x11
