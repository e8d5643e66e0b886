// libFuzzer target: the single-instance handover message a later start sends. Decoding must never
// crash, must accept exactly the messages that end in a NUL, and what it decodes must encode back
// to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/handover.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = selka::platform::decode_handover(text);
  const bool well_formed = !text.empty() && text.back() == '\0';
  if (decoded.has_value() != well_formed) std::abort();
  if (decoded) {
    if (selka::platform::encode_handover(*decoded) != text) std::abort();
    for (const auto& arg : decoded->args)
      if (arg.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
