#include "updater/updater.hpp"

#include <fmt/format.h>

#include "updater/http.hpp"
#include "updater/minisign.hpp"

namespace selka::updater {

namespace {

constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

}  // namespace

std::string Updater::user_agent() const {
  return fmt::format("selka-rezi/{} ({})", config_.current_version, config_.target);
}

Result<std::optional<Release>> Updater::check(long timeout_ms) const {
  if (auto ok = check_transport(config_.endpoint); !ok) return std::unexpected(ok.error());
  std::string body;
  HttpRequest req;
  req.url = config_.endpoint;
  req.timeout_ms = timeout_ms;
  req.user_agent = user_agent();
  req.max_bytes = kMaxManifestBytes;
  req.on_data = [&body](std::string_view piece) { body.append(piece); };
  auto res = http_get(req);
  if (!res) return std::unexpected(res.error());
  if (res->status == 204) return std::optional<Release>{};
  if (res->status < 200 || res->status >= 300) {
    return fail(fmt::format("the update server answered HTTP {}", res->status));
  }
  auto manifest = parse_manifest(body);
  if (!manifest) return std::unexpected(manifest.error());
  return find_update(*manifest, config_.current_version, config_.target);
}

Result<std::vector<std::uint8_t>> Updater::download(const Release& release, long timeout_ms,
                                                    const DownloadEvents& events) const {
  if (auto ok = check_transport(release.url); !ok) return std::unexpected(ok.error());
  // A bad key or signature is known before a single byte is fetched.
  auto key = parse_public_key_base64(config_.public_key_base64);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature_base64(release.signature);
  if (!signature) return std::unexpected(signature.error());

  std::vector<std::uint8_t> bytes;
  std::uint64_t unreported = 0;
  HttpRequest req;
  req.url = release.url;
  req.timeout_ms = timeout_ms;
  req.user_agent = user_agent();
  req.on_start = [&](std::optional<std::uint64_t> length) {
    if (length) bytes.reserve(static_cast<std::size_t>(*length));
    if (events) events(DownloadStarted{length});
  };
  req.on_data = [&](std::string_view piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    unreported += piece.size();
    if (unreported >= kProgressStep && events) {
      events(DownloadProgress{unreported});
      unreported = 0;
    }
  };
  auto res = http_get(req);
  if (!res) return std::unexpected(res.error());
  if (res->status < 200 || res->status >= 300) {
    return fail(fmt::format("the update package download answered HTTP {}", res->status));
  }
  if (unreported > 0 && events) events(DownloadProgress{unreported});
  if (events) events(DownloadFinished{});

  if (auto ok = verify(bytes, *signature, *key); !ok) return std::unexpected(ok.error());
  return bytes;
}

Result<void> Updater::install(const std::vector<std::uint8_t>& package) const {
  return install_package(config_.install, package);
}

}  // namespace selka::updater
