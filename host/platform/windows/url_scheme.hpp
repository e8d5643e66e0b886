#pragma once
// Per-user registration of the deep-link scheme: HKCU\Software\Classes\<scheme>, marked as a URL
// protocol, whose open command starts this executable with the link as its one argument.

#include <filesystem>
#include <string>

#include "platform/url_scheme.hpp"

namespace selka::platform::windows {

// The open command for `exe`: the quoted path, then "%1" quoted, so that a link with spaces or
// quotes stays one argument.
std::wstring scheme_open_command(const std::filesystem::path& exe);

}  // namespace selka::platform::windows
