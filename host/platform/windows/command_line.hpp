#pragma once
// This process's arguments as UTF-8, from the command line Windows keeps in UTF-16 (the argv of
// main is in the ANSI code page and can lose characters).

#include <string>
#include <vector>

#include "core/result.hpp"

namespace selka::platform::windows {

Result<std::vector<std::string>> command_line_arguments();

}  // namespace selka::platform::windows
