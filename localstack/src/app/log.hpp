#pragma once
// One-line log records on standard output, each starting with the "[localstack]" tag. Lines from
// different threads never interleave.

#include <string_view>

namespace localstack {

void log_line(std::string_view text);
void log_warning(std::string_view text);

}  // namespace localstack
