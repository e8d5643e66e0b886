#pragma once
// Unmaps a GTK toplevel's child while no part of the window can be seen although it is shown:
// wholly covered by opaque windows, or on another workspace; maps it again as soon as some of it
// shows. The X server cannot say so for a window with an alpha visual, so the browser view would
// go on drawing a page nobody sees. WebKitGTK marks its page hidden when the view is unmapped and
// visible when it is mapped (it ignores a synthesized window-state event); unlike hiding the
// view, unmapping keeps its size, its place and the window's focus.
//
// In a Wayland session the window runs through XWayland, whose stacking list holds only the other
// X11 clients: those are seen covering it, native Wayland windows are not. Wayland tells a client
// nothing about occlusion; a compositor merely stops answering the frame callbacks of a surface
// it does not show, which stalls GTK's frame clock and the page's animation frames, while the page
// stays "visible" and its timers (the avatar's idle ticker among them) run on.

#include <gtk/gtk.h>

#include <memory>

#include "core/result.hpp"

namespace selka::platform {

namespace x11 {
class OcclusionWatch;
}

class WindowOcclusion {
 public:
  // Watches `window`, which must be realized, on GDK's X11 backend (not_supported elsewhere).
  // Works from the main loop, and only when the X server reports a change.
  static Result<std::unique_ptr<WindowOcclusion>> watch(GtkWindow* window);
  ~WindowOcclusion();
  WindowOcclusion(const WindowOcclusion&) = delete;
  WindowOcclusion& operator=(const WindowOcclusion&) = delete;

  // Whether the child is unmapped because the window cannot be seen.
  bool hidden() const { return hidden_; }

 private:
  WindowOcclusion(GtkWindow* window, std::unique_ptr<x11::OcclusionWatch> watch);
  static gboolean on_x_input(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_settled(gpointer self);
  static void on_map(GtkWidget*, gpointer self);
  void schedule();
  void apply(bool hidden);

  GtkWindow* window_;
  std::unique_ptr<x11::OcclusionWatch> watch_;
  guint input_source_ = 0;
  guint settle_source_ = 0;
  gulong map_handler_ = 0;
  bool hidden_ = false;
};

}  // namespace selka::platform
