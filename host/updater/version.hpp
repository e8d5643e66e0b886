#pragma once
// Release versions: MAJOR.MINOR.PATCH with an optional pre-release (-rc.1) and build metadata
// (+abc), ordered by the semantic-versioning rules so that 0.1.10 follows 0.1.9 and 0.1.3-rc.1
// comes before 0.1.3.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace selka::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
};

Result<Version> parse_version(std::string_view text);

// Build metadata never takes part in the order.
std::strong_ordering compare(const Version& a, const Version& b);

// True when `offered` parses and is strictly higher than `current`.
Result<bool> is_newer(std::string_view offered, std::string_view current);

}  // namespace selka::updater
