#pragma once
// The updater: asks the update endpoint for the manifest, downloads an offered package with
// progress, verifies its minisign signature against the built-in public key, and installs it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "updater/installer.hpp"
#include "updater/manifest.hpp"

namespace selka::updater {

struct UpdaterConfig {
  std::string endpoint;
  std::string public_key_base64;
  std::string current_version;
  std::string target{kTarget};
  InstallTarget install;
};

struct DownloadStarted {
  std::optional<std::uint64_t> content_length;
};
struct DownloadProgress {
  std::uint64_t chunk_length;
};
struct DownloadFinished {};
using DownloadEvent = std::variant<DownloadStarted, DownloadProgress, DownloadFinished>;
using DownloadEvents = std::function<void(const DownloadEvent&)>;

// Bytes are reported in pieces of at least this size (the last may be smaller), so a large
// package does not flood the page with one event per network read.
inline constexpr std::uint64_t kProgressStep = 64 * 1024;

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // No update (nullopt) for 204, for a version that is not higher, or for a manifest that
  // offers nothing newer; an error for anything the server or the manifest gets wrong.
  Result<std::optional<Release>> check(long timeout_ms) const;

  // Downloads the package and answers its bytes only when the signature verifies.
  Result<std::vector<std::uint8_t>> download(const Release& release, long timeout_ms,
                                             const DownloadEvents& events) const;

  Result<void> check_installable() const { return updater::check_installable(config_.install); }
  Result<void> install(const std::vector<std::uint8_t>& package) const;

  const UpdaterConfig& config() const { return config_; }
  std::string user_agent() const;

 private:
  UpdaterConfig config_;
};

}  // namespace selka::updater
