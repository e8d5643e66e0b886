#pragma once
// Where the auth storage draws its key and nonces from. Production uses the operating
// system-seeded generator of OpenSSL; tests may substitute a deterministic source.

#include <cstdint>
#include <functional>
#include <span>

#include "core/result.hpp"

namespace selka {

// Fills the span with random bytes, or fails without a usable result.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t> out)>;

// OpenSSL's RAND_bytes, seeded by the operating system.
Result<void> os_random_bytes(std::span<std::uint8_t> out);

}  // namespace selka
