#pragma once
// The update manifest (latest.json) and the decision whether it offers an update for this
// build: a higher version and a package for this platform's target.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace selka::updater {

// The update target of this build, operating system and architecture: linux-x86_64 or
// windows-x86_64, set by the build for the platform it builds for.
#ifndef SELKA_UPDATE_TARGET
#define SELKA_UPDATE_TARGET "linux-x86_64"
#endif
inline constexpr std::string_view kTarget = SELKA_UPDATE_TARGET;

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of the minisign signature file's text
};

struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  nlohmann::json platforms;  // as sent; entries are checked only for the target in use
  nlohmann::json raw;
};

// An offered update: what the UI layer is told, plus where the package is and its signature.
struct Release {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  nlohmann::json raw;
};

Result<Manifest> parse_manifest(std::string_view body);

// No update (nullopt) when the offered version is not higher than `current`; an error when it is
// higher but the manifest has no usable package for `target`.
Result<std::optional<Release>> find_update(const Manifest& manifest, std::string_view current,
                                           std::string_view target);

// Updates travel over TLS. Plain http is accepted only for loopback hosts (the local stack
// during development and tests).
Result<void> check_transport(std::string_view url);

}  // namespace selka::updater
