#pragma once
// The message a later start sends to the running instance, the same on every system.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/single_instance.hpp"

namespace selka::platform {

// The handover message is the working directory and then each argument, every one ended by a NUL
// byte. Arguments and paths are bytes that need not be UTF-8 (a JSON text could not carry them),
// and none of them can hold a NUL.
inline constexpr std::size_t kMaxHandoverBytes = 64 * 1024;
std::string encode_handover(const Handover& h);
Result<Handover> decode_handover(std::string_view text);

}  // namespace selka::platform
