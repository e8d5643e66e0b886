#pragma once
// Apps the companion must never see. The user names programs; a window whose program carries one
// of those names is blacked out of every picture before it is encoded, so its pixels never leave
// the process. Plain functions over platform::WindowArea and platform::Image, tested without a
// display.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/capture.hpp"

namespace selka::capture {

// Limits on what the list may hold, so that a broken or hostile caller cannot grow the file or
// the matching work without bound.
inline constexpr std::size_t kMaxExcludedApps = 64;
inline constexpr std::size_t kMaxAppNameLength = 128;

// The name as it is kept: surrounding white space removed. Fails for an empty name, one longer
// than kMaxAppNameLength bytes, or one holding control characters or invalid UTF-8.
Result<std::string> clean_app_name(std::string_view name);

// Cleans every name and drops later duplicates (names are compared without regard to ASCII
// case). Fails on the first bad name, naming it, or when more than kMaxExcludedApps remain.
Result<std::vector<std::string>> clean_app_list(std::span<const std::string> names);

// The entry of `excluded` that one of the window's program names equals, ignoring ASCII case;
// nullopt when none does. Names are compared whole: "pass" does not match "keepassxc".
std::optional<std::string> excluded_entry(std::span<const std::string> program_names,
                                          std::span<const std::string> excluded);

// Fills with black every part of `image` where a window of an excluded program shows: its frame
// minus the frames of the windows above it. `windows` runs topmost first. Returns the number of
// pixels blacked out.
std::size_t mask_excluded_windows(platform::Image& image,
                                  std::span<const platform::WindowArea> windows,
                                  std::span<const std::string> excluded);

// The parts of `area` that none of `covers` overlaps, as disjoint rectangles.
std::vector<platform::ScreenRect> uncovered_parts(const platform::ScreenRect& area,
                                                  std::span<const platform::ScreenRect> covers);

}  // namespace selka::capture
