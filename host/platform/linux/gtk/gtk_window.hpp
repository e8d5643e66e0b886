#pragma once
// WindowOps on a real GTK 3 toplevel (X11 backend).
//
// Units: GTK works in logical (application) pixels; physical pixels are logical pixels times
// the window's integer scale factor (GDK_SCALE on X11). Geometry is read from the X server in
// device pixels, so the physical values are exact even where a logical value would round.
//
// Writes that change geometry are asynchronous on X11: the window manager answers them later.
// Every geometry setter therefore sends its request at once and then waits, for a bounded time
// and without running the main loop, until the X server shows the new geometry. A read made
// after a write thus sees what the window has become, and no other host command can run while
// a setter waits.
//
// Requirements on the window: server-side decorations (no gtk_window_set_titlebar), and the
// minimum size set through set_min_inner_size_logical (geometry hints) rather than
// gtk_widget_set_size_request, which would pin a non-resizable window to its minimum size.

#include <gtk/gtk.h>

#include <chrono>
#include <utility>

#include "platform/window.hpp"

namespace selka::platform {

class GtkWindowOps final : public WindowOps {
 public:
  // Does not take ownership. Once the window is destroyed every operation fails with
  // "window is not available".
  explicit GtkWindowOps(GtkWindow* window);
  ~GtkWindowOps() override;
  GtkWindowOps(const GtkWindowOps&) = delete;
  GtkWindowOps& operator=(const GtkWindowOps&) = delete;

  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<void> set_resizable(bool on) override;
  Result<void> set_decorations(bool on) override;
  // X11 window managers draw the frame, and any shadow belongs to that frame: there is no
  // separate switch, so the shadow follows set_decorations and this succeeds without effect.
  Result<void> set_shadow(bool on) override;
  Result<void> set_min_inner_size_logical(double width, double height) override;
  Result<void> set_inner_size_logical(double width, double height) override;
  Result<void> set_inner_size_physical(PhysicalSize size) override;
  Result<void> set_outer_position(PhysicalPosition position) override;
  Result<void> set_always_on_top(bool on) override;
  Result<void> set_visible_on_all_workspaces(bool on) override;
  Result<void> center() override;
  Result<void> focus() override;
  Result<std::optional<DisplayInfo>> current_display() override;

  Result<void> unminimize() override;
  Result<void> show() override;
  Result<void> start_dragging() override;
  Result<void> toggle_maximize() override;

  Result<int> scale_factor() override;
  Result<std::string> title() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible() override;
  Result<PhysicalPosition> cursor_position() override;

  // How long a geometry setter waits for the window manager before it returns anyway.
  void set_settle_timeout(std::chrono::milliseconds timeout) { settle_timeout_ = timeout; }

 private:
  Result<GtkWindow*> live() const;
  Result<void> resize_logical(int width, int height);
  Result<bool> has_state(GdkWindowState flag) const;
  // Polls the X server (no main loop iteration) until `done` holds or the timeout passes.
  template <class Done>
  void settle(Done done) const;

  GtkWindow* window_ = nullptr;
  gulong destroy_handler_ = 0;
  std::chrono::milliseconds settle_timeout_{1000};
  // The last minimum size set through this object, in logical pixels; GTK never goes below it.
  std::pair<int, int> min_logical_{1, 1};
};

}  // namespace selka::platform
