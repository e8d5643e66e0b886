#include "platform/linux/x11/occlusion.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace selka::platform::x11 {

namespace {

// _NET_WM_WINDOW_OPACITY of a window drawn fully opaque.
constexpr std::uint32_t kFullyOpaque = 0xFFFFFFFFU;
// More rectangles than this in an opaque region are not read (GTK sets one to a handful).
constexpr long kMaxOpaqueRects = 256;

// The events that may change what lies above a window: the stacking list on the root, and the
// mapping, geometry and state of the windows concerned.
constexpr long kRootEvents = PropertyChangeMask | SubstructureNotifyMask;
constexpr long kWindowEvents = PropertyChangeMask | StructureNotifyMask;

}  // namespace

bool rects_cover(const Rect& area, std::span<const Rect> covers) {
  if (area.empty()) return true;
  std::vector<Rect> inside;
  for (const Rect& r : covers) {
    if (const Rect part = intersect(r, area); !part.empty()) inside.push_back(part);
  }
  // The covers' edges cut the area into cells that each lie wholly inside or outside every
  // cover; the area is covered when every cell is.
  std::vector<long> xs{area.x, area.x + area.width};
  std::vector<long> ys{area.y, area.y + area.height};
  for (const Rect& r : inside) {
    xs.insert(xs.end(), {r.x, r.x + r.width});
    ys.insert(ys.end(), {r.y, r.y + r.height});
  }
  for (auto* edges : {&xs, &ys}) {
    std::ranges::sort(*edges);
    const auto [first, last] = std::ranges::unique(*edges);
    edges->erase(first, last);
  }
  for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
      const long x = xs[i];
      const long y = ys[j];
      const bool cell_covered = std::ranges::any_of(inside, [&](const Rect& r) {
        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
      });
      if (!cell_covered) return false;
    }
  }
  return true;
}

Result<std::unique_ptr<OcclusionWatch>> OcclusionWatch::open(const std::string& display_name,
                                                             Window own) {
  auto connection = Connection::open(display_name);
  if (!connection) return std::unexpected(connection.error());
  return std::unique_ptr<OcclusionWatch>(new OcclusionWatch(std::move(*connection), own));
}

OcclusionWatch::OcclusionWatch(std::unique_ptr<Connection> connection, Window own)
    : x_(std::move(connection)), tree_(*x_, kUnknownProcess), own_(own) {
  int event_base = 0;
  int error_base = 0;
  has_shape_ = XShapeQueryExtension(x_->display(), &event_base, &error_base) != 0;
  XSelectInput(x_->display(), x_->root(), kRootEvents);
  XSelectInput(x_->display(), own_, kWindowEvents);
  XFlush(x_->display());
}

bool OcclusionWatch::take_events() {
  Display* display = x_->display();
  bool relevant = false;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    switch (event.type) {
      case PropertyNotify: {
        const Atom changed = event.xproperty.atom;
        if (event.xproperty.window == x_->root()) {
          relevant = relevant || changed == x_->atom(kClientListStacking);
        } else {
          relevant = relevant || changed == x_->atom(kWmState) ||
                     changed == x_->atom(kWindowOpacity) || changed == x_->atom(kFrameExtents) ||
                     changed == x_->atom(kGtkFrameExtents) || changed == x_->atom(kIcccmWmState) ||
                     changed == x_->atom(kOpaqueRegion);
        }
        break;
      }
      case ConfigureNotify:
      case MapNotify:
      case UnmapNotify:
      case DestroyNotify:
      case ReparentNotify:
      case CirculateNotify:
      case GravityNotify:
        relevant = true;
        break;
      default:
        break;
    }
  }
  return relevant;
}

void OcclusionWatch::add_opaque_parts(Window window, std::vector<Rect>& covers) {
  Display* display = x_->display();
  XWindowAttributes attributes;
  Connection::clear_error();
  if (XGetWindowAttributes(display, window, &attributes) == 0) return;
  if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) return;
  auto opacity = read_property(display, window, x_->atom(kWindowOpacity), XA_CARDINAL, 1);
  if (!opacity) return;
  if (opacity->holds(XA_CARDINAL, 32) && !opacity->items.empty() &&
      opacity->items.front() != kFullyOpaque) {
    return;
  }
  // Compositing window managers keep minimised windows mapped, for their previews.
  if (auto minimized = tree_.is_minimized(window); !minimized || *minimized) return;
  if (has_shape_) {
    Bool bounding_shaped = False;
    Bool clip_shaped = False;
    int x = 0;
    int y = 0;
    int clip_x = 0;
    int clip_y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int clip_width = 0;
    unsigned int clip_height = 0;
    if (XShapeQueryExtents(display, window, &bounding_shaped, &x, &y, &width, &height, &clip_shaped,
                           &clip_x, &clip_y, &clip_width, &clip_height) == 0 ||
        bounding_shaped != False) {
      return;
    }
  }
  if (attributes.depth != 32) {
    if (auto frame = tree_.frame_rect(window)) covers.push_back(*frame);
    return;
  }
  // A 32-bit visual carries an alpha channel, so what lies below may show through, except where
  // the window says it paints opaquely (GTK does, for a window that draws its own decorations
  // and shadows): rectangles x, y, width, height in the window's own coordinates.
  auto region =
      read_property(display, window, x_->atom(kOpaqueRegion), XA_CARDINAL, kMaxOpaqueRects * 4);
  if (!region || !region->holds(XA_CARDINAL, 32) || region->items.size() % 4 != 0) return;
  auto origin = tree_.root_origin(window);
  if (!origin) return;
  const Rect own{origin->first, origin->second, attributes.width, attributes.height};
  const auto& v = region->items;
  for (std::size_t i = 0; i < v.size(); i += 4) {
    // Items are unsigned on the wire; a toolkit's negative offset is a broken hint.
    const Rect part{origin->first + static_cast<std::int32_t>(v[i]),
                    origin->second + static_cast<std::int32_t>(v[i + 1]),
                    static_cast<std::int32_t>(v[i + 2]), static_cast<std::int32_t>(v[i + 3])};
    if (const Rect inside = intersect(part, own); !inside.empty()) covers.push_back(inside);
  }
}

bool OcclusionWatch::hidden() {
  Display* display = x_->display();
  XWindowAttributes attributes;
  Connection::clear_error();
  // Gone: nothing to show, and nothing to tell either.
  if (XGetWindowAttributes(display, own_, &attributes) == 0) return false;
  if (attributes.map_state != IsViewable) return true;
  if (auto minimized = tree_.is_minimized(own_); minimized && *minimized) return true;
  auto frame = tree_.frame_rect(own_);
  if (!frame) return false;
  const Rect area = intersect(*frame, x_->screen_rect());
  if (area.empty()) return true;

  auto stacking =
      read_property(display, x_->root(), x_->atom(kClientListStacking), XA_WINDOW, 1 << 16);
  if (!stacking || !stacking->holds(XA_WINDOW, 32)) return false;
  const auto& list = stacking->items;
  // The list runs bottom to top; what lies above ours is what follows it.
  const auto at = std::ranges::find(list, static_cast<std::uint32_t>(own_));
  if (at == list.end()) return false;
  std::vector<Rect> covers;
  for (auto it = at + 1; it != list.end(); ++it) {
    const Window above = *it;
    // A window above may change in ways the root does not hear of (its opacity, its state).
    XSelectInput(display, above, kWindowEvents);
    add_opaque_parts(above, covers);
  }
  return rects_cover(area, covers);
}

}  // namespace selka::platform::x11
