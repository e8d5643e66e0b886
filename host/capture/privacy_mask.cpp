#include "capture/privacy_mask.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

namespace selka::capture {

using platform::ScreenRect;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// True for well-formed UTF-8 without control characters (C0, DEL, C1).
bool printable_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if ((c & 0xe0) == 0xc0) {
      length = 2;
      code = c & 0x1fU;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      code = c & 0x0fU;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      code = c & 0x07U;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      code = (code << 6) | (d & 0x3fU);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
        (code >= 0x80 && code < 0xa0)) {
      return false;
    }
    i += length;
  }
  return true;
}

ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  const std::int64_t left = std::max(a.x, b.x);
  const std::int64_t top = std::max(a.y, b.y);
  const std::int64_t right = std::min(a.x + a.width, b.x + b.width);
  const std::int64_t bottom = std::min(a.y + a.height, b.y + b.height);
  return ScreenRect{left, top, std::max<std::int64_t>(0, right - left),
                    std::max<std::int64_t>(0, bottom - top)};
}

bool empty(const ScreenRect& r) { return r.width <= 0 || r.height <= 0; }

}  // namespace

Result<std::string> clean_app_name(std::string_view name) {
  while (!name.empty() && is_space(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (name.empty()) return fail("an app name is empty");
  if (name.size() > kMaxAppNameLength) {
    return fail(fmt::format("an app name is longer than {} bytes", kMaxAppNameLength));
  }
  if (!printable_utf8(name)) {
    return fail("an app name holds control characters or is not UTF-8 text");
  }
  return std::string(name);
}

Result<std::vector<std::string>> clean_app_list(std::span<const std::string> names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto clean = clean_app_name(name);
    if (!clean) return std::unexpected(std::move(clean.error()));
    const bool known =
        std::ranges::any_of(out, [&](const std::string& kept) { return same_name(kept, *clean); });
    if (!known) out.push_back(std::move(*clean));
  }
  if (out.size() > kMaxExcludedApps) {
    return fail(fmt::format("at most {} apps can be kept out of pictures", kMaxExcludedApps));
  }
  return out;
}

std::optional<std::string> excluded_entry(std::span<const std::string> program_names,
                                          std::span<const std::string> excluded) {
  for (const auto& entry : excluded) {
    for (const auto& name : program_names) {
      if (same_name(name, entry)) return entry;
    }
  }
  return std::nullopt;
}

std::vector<ScreenRect> uncovered_parts(const ScreenRect& area,
                                        std::span<const ScreenRect> covers) {
  std::vector<ScreenRect> parts;
  if (!empty(area)) parts.push_back(area);
  std::vector<ScreenRect> next;
  for (const auto& cover : covers) {
    next.clear();
    for (const auto& part : parts) {
      const ScreenRect hit = intersect(part, cover);
      if (empty(hit)) {
        next.push_back(part);
        continue;
      }
      // What is left of `part` around `hit`: the full-width bands above and below it, then the
      // pieces to its left and right within its own rows.
      const std::int64_t part_bottom = part.y + part.height;
      const std::int64_t hit_bottom = hit.y + hit.height;
      const ScreenRect pieces[] = {
          {part.x, part.y, part.width, hit.y - part.y},
          {part.x, hit_bottom, part.width, part_bottom - hit_bottom},
          {part.x, hit.y, hit.x - part.x, hit.height},
          {hit.x + hit.width, hit.y, part.x + part.width - (hit.x + hit.width), hit.height},
      };
      for (const auto& piece : pieces) {
        if (!empty(piece)) next.push_back(piece);
      }
    }
    parts.swap(next);
    if (parts.empty()) break;
  }
  return parts;
}

std::size_t mask_excluded_windows(platform::Image& image,
                                  std::span<const platform::WindowArea> windows,
                                  std::span<const std::string> excluded) {
  if (excluded.empty() || image.width == 0 || image.height == 0) return 0;
  const ScreenRect picture{image.x, image.y, image.width, image.height};
  std::vector<ScreenRect> above;
  std::size_t masked = 0;
  const std::size_t stride = std::size_t{image.width} * 4;
  for (const auto& window : windows) {
    if (excluded_entry(window.program_names, excluded)) {
      for (const auto& part : uncovered_parts(intersect(window.frame, picture), above)) {
        const auto left = static_cast<std::size_t>(part.x - image.x);
        const auto width = static_cast<std::size_t>(part.width);
        for (std::int64_t row = part.y; row < part.y + part.height; ++row) {
          std::uint8_t* p =
              image.rgba.data() + static_cast<std::size_t>(row - image.y) * stride + left * 4;
          // Black with full alpha, one whole pixel per copy, which the compiler turns into
          // wide stores.
          static constexpr std::uint8_t kBlack[4] = {0, 0, 0, 255};
          for (std::size_t i = 0; i < width; ++i) std::memcpy(p + i * 4, kBlack, 4);
        }
        masked += width * static_cast<std::size_t>(part.height);
      }
    }
    above.push_back(window.frame);
  }
  return masked;
}

}  // namespace selka::capture
