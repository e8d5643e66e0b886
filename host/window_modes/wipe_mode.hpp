#pragma once
// The two window modes of the main window: the normal framed window and the compact "wipe"
// overlay near the bottom-right corner of its display. set_wipe_mode applies a fixed sequence
// of window operations in each direction and remembers the normal geometry in WipeState.

#include <cstdint>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "config/window_sizes.hpp"
#include "core/result.hpp"
#include "platform/window.hpp"

namespace selka {

// The normal window's geometry at the moment wipe mode was entered, in physical pixels.
struct SavedGeometry {
  platform::PhysicalSize size;          // inner size (content area)
  platform::PhysicalPosition position;  // outer position (top-left corner of the frame)
  bool operator==(const SavedGeometry&) const = default;
};

inline constexpr const char* kPoisonedLockError = "poisoned lock: another task failed inside";

// One per process. The lock guards only `saved` and is never held across a window operation.
// A function that throws while holding it leaves the state poisoned: what it held may be half
// written, so every later access fails instead of trusting it.
class WipeState {
 public:
  // Runs `f` on the saved geometry under the lock and answers its result.
  template <class F>
  auto with_saved(F&& f) -> Result<decltype(f(std::declval<std::optional<SavedGeometry>&>()))> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fail(kPoisonedLockError);
    try {
      if constexpr (std::is_void_v<decltype(f(saved_))>) {
        f(saved_);
        return {};
      } else {
        return f(saved_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Replaces whatever was saved.
  Result<void> save(SavedGeometry geometry);
  // Takes the saved geometry out, leaving nothing saved.
  Result<std::optional<SavedGeometry>> take();
  // A copy of the saved geometry, for inspection.
  Result<std::optional<SavedGeometry>> peek();

 private:
  std::mutex mutex_;
  std::optional<SavedGeometry> saved_;
  bool poisoned_ = false;
};

// Window geometry of the two modes, in logical pixels.
namespace wipe_geometry {
inline constexpr double kCompactWidth = config::kCompactWidth,
                        kCompactHeight = config::kCompactHeight;
inline constexpr double kCompactMinWidth = config::kCompactMinWidth,
                        kCompactMinHeight = config::kCompactMinHeight;
inline constexpr double kNormalWidth = config::kMainWidth, kNormalHeight = config::kMainHeight;
inline constexpr double kNormalMinWidth = config::kMainMinWidth,
                        kNormalMinHeight = config::kMainMinHeight;
// Distances from the display's right and bottom edges to the compact window's left and top.
inline constexpr double kCornerRight = 344, kCornerBottom = 360;
}  // namespace wipe_geometry

// Truncates toward zero into the signed 32-bit range: values beyond it are clamped, NaN is 0.
std::int32_t truncate_to_i32(double value);

// Where the compact window's frame goes on `display`: near its bottom-right corner, measured
// from the display's full bounds rather than its work area.
platform::PhysicalPosition compact_position(const platform::DisplayInfo& display);

// Switches `window` into wipe mode (`enabled`) or back to normal mode. The first failing
// operation ends the switch with its error text; nothing is rolled back.
Result<void> set_wipe_mode(platform::WindowOps& window, WipeState& state, bool enabled);

}  // namespace selka
