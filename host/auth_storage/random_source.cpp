#include "auth_storage/random_source.hpp"

#include <climits>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace selka {

Result<void> os_random_bytes(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(INT_MAX)) return fail("random request too large");
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    char text[256] = "unknown error";
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(fmt::format("secure random generator failed: {}", text));
  }
  return {};
}

}  // namespace selka
