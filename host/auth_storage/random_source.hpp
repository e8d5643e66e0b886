#pragma once
// Where the auth storage draws its key and nonces from. Production uses the operating system's
// generator (through OpenSSL on Linux, BCrypt on Windows); tests may substitute a deterministic
// source.

#include <cstdint>
#include <functional>
#include <span>

#include "core/result.hpp"

namespace selka {

// Fills the span with random bytes, or fails without a usable result.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t> out)>;

// Random bytes from the operating system's generator: OpenSSL's RAND_bytes on Linux
// (random_source.cpp), BCryptGenRandom on Windows (platform/windows/).
Result<void> os_random_bytes(std::span<std::uint8_t> out);

}  // namespace selka
