#pragma once
// Whether a window can be seen at all: the X server's own answer (VisibilityNotify) is useless
// for a window with an alpha visual, which the Composite extension redirects and reports as
// unobscured whatever lies above it. The window manager's stacking list says what lies above;
// the watch reads it when the server reports a change, and not otherwise.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/linux/x11/connection.hpp"
#include "platform/linux/x11/window_tree.hpp"

namespace selka::platform::x11 {

// True when the union of `covers` contains every point of `area` (an empty area is covered).
bool rects_cover(const Rect& area, std::span<const Rect> covers);

class OcclusionWatch {
 public:
  // Watches the top-level client window `own` from a connection of its own to `display_name`
  // (empty: DISPLAY), opened by the calling thread, which then owns it.
  static Result<std::unique_ptr<OcclusionWatch>> open(const std::string& display_name, Window own);
  OcclusionWatch(const OcclusionWatch&) = delete;
  OcclusionWatch& operator=(const OcclusionWatch&) = delete;

  // The connection's socket: readable when the server has sent something.
  int fd() const { return ConnectionNumber(x_->display()); }

  // Reads the events that have come in; true when one of them may change what hidden() says.
  // Also call it after hidden(), whose replies may carry events in with them.
  bool take_events();

  // True when nothing of `own` can be seen: it is not viewable (minimised, on another workspace,
  // withdrawn), marked hidden, off the screen, or its frame lies wholly under opaque windows
  // above it. A window above covers with its frame when it is viewable, not minimised, has no
  // _NET_WM_WINDOW_OPACITY below full, no shape of its own and no alpha visual; with an alpha
  // visual it covers only the opaque region it declares (_NET_WM_OPAQUE_REGION), if any. Where
  // the window manager publishes no stacking list, nothing counts as covered.
  bool hidden();

 private:
  OcclusionWatch(std::unique_ptr<Connection> connection, Window own);
  // Adds what of `window` hides what lies below it, in root coordinates.
  void add_opaque_parts(Window window, std::vector<Rect>& covers);

  std::unique_ptr<Connection> x_;
  WindowTree tree_;
  Window own_;
  bool has_shape_ = false;
};

}  // namespace selka::platform::x11
