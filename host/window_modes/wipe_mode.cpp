#include "window_modes/wipe_mode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace selka {

namespace g = wipe_geometry;

Result<void> WipeState::save(SavedGeometry geometry) {
  return with_saved([&](std::optional<SavedGeometry>& saved) { saved = geometry; });
}

Result<std::optional<SavedGeometry>> WipeState::take() {
  return with_saved(
      [](std::optional<SavedGeometry>& saved) { return std::exchange(saved, std::nullopt); });
}

Result<std::optional<SavedGeometry>> WipeState::peek() {
  return with_saved([](std::optional<SavedGeometry>& saved) { return saved; });
}

std::int32_t truncate_to_i32(double value) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(lo)) return lo;
  if (value >= static_cast<double>(hi)) return hi;
  return static_cast<std::int32_t>(value);  // Conversion truncates toward zero.
}

platform::PhysicalPosition compact_position(const platform::DisplayInfo& display) {
  const double s = display.scale;
  // The sums are done wide and clamped into 32 bits, so a display at the edge of the
  // coordinate space yields the nearest representable position instead of a wrapped one.
  auto clamp = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  const std::int64_t x =
      std::int64_t{display.x} + std::int64_t{display.width} - truncate_to_i32(g::kCornerRight * s);
  const std::int64_t y = std::int64_t{display.y} + std::int64_t{display.height} -
                         truncate_to_i32(g::kCornerBottom * s);
  return {clamp(x), clamp(y)};
}

namespace {

Result<void> enter(platform::WindowOps& window, WipeState& state) {
  auto size = window.inner_size();
  if (!size) return std::unexpected(size.error());
  auto position = window.outer_position();
  if (!position) return std::unexpected(position.error());
  if (auto r = state.save({*size, *position}); !r) return r;

  for (auto step : {
           +[](platform::WindowOps& w) { return w.set_resizable(false); },
           +[](platform::WindowOps& w) { return w.set_decorations(false); },
           +[](platform::WindowOps& w) { return w.set_shadow(false); },
           +[](platform::WindowOps& w) {
             return w.set_min_inner_size_logical(g::kCompactMinWidth, g::kCompactMinHeight);
           },
           +[](platform::WindowOps& w) {
             return w.set_inner_size_logical(g::kCompactWidth, g::kCompactHeight);
           },
           +[](platform::WindowOps& w) { return w.set_always_on_top(true); },
           +[](platform::WindowOps& w) { return w.set_visible_on_all_workspaces(true); },
       }) {
    if (auto r = step(window); !r) return r;
  }

  // The display is asked for after the resize, so a window that straddled two displays is
  // placed on the one it now belongs to.
  auto display = window.current_display();
  if (!display) return std::unexpected(display.error());
  if (*display) {
    if (auto r = window.set_outer_position(compact_position(**display)); !r) return r;
  }
  return window.focus();
}

Result<void> leave(platform::WindowOps& window, WipeState& state) {
  auto saved = state.take();
  if (!saved) return std::unexpected(saved.error());

  for (auto step : {
           +[](platform::WindowOps& w) { return w.set_always_on_top(false); },
           +[](platform::WindowOps& w) { return w.set_visible_on_all_workspaces(false); },
           +[](platform::WindowOps& w) { return w.set_shadow(true); },
           +[](platform::WindowOps& w) { return w.set_resizable(true); },
           +[](platform::WindowOps& w) { return w.set_decorations(true); },
           +[](platform::WindowOps& w) {
             return w.set_min_inner_size_logical(g::kNormalMinWidth, g::kNormalMinHeight);
           },
       }) {
    if (auto r = step(window); !r) return r;
  }

  if (*saved) {
    if (auto r = window.set_inner_size_physical((*saved)->size); !r) return r;
    if (auto r = window.set_outer_position((*saved)->position); !r) return r;
  } else {
    if (auto r = window.set_inner_size_logical(g::kNormalWidth, g::kNormalHeight); !r) return r;
    if (auto r = window.center(); !r) return r;
  }
  return window.focus();
}

}  // namespace

Result<void> set_wipe_mode(platform::WindowOps& window, WipeState& state, bool enabled) {
  return enabled ? enter(window, state) : leave(window, state);
}

}  // namespace selka
