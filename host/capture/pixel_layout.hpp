#pragma once
// Screen-cast frames arrive in whatever 32-bit layout the compositor chose (BGRx on most
// desktops); the JPEG path takes RGBA rows without padding. The layouts are named by byte order
// in memory, as PipeWire names them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.hpp"
#include "platform/capture.hpp"

namespace selka::capture {

enum class PixelLayout { RGBx, BGRx, xRGB, xBGR };

// Copies a frame of `width` x `height` pixels whose rows are `stride` bytes apart into an RGBA
// image (alpha 255). Fails, naming the sizes, when the rows do not fit in `bytes`.
Result<platform::Image> to_rgba(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                std::uint32_t height, std::size_t stride, PixelLayout layout);

}  // namespace selka::capture
