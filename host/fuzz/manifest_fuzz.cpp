// libFuzzer target: the update manifest. Parsing must never crash or throw; an offered release
// must be strictly newer than the running version, for this target only, with a url and a
// signature, and only over https or plain http to a loopback host.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/manifest.hpp"
#include "updater/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = selka::updater;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = up::parse_manifest(body);
  if (!manifest) {
    if (manifest.error().message.empty()) std::abort();
    return 0;
  }
  if (!up::parse_version(manifest->version) || !manifest->platforms.is_object()) std::abort();
  for (std::string_view current : {"0.1.2", "0.0.0", "1.0.0-rc.1"}) {
    auto update = up::find_update(*manifest, current, up::kTarget);
    if (!update || !*update) continue;
    const up::Release& release = **update;
    auto newer = up::is_newer(release.version, current);
    if (!newer || !*newer) std::abort();
    if (release.url.empty() || release.signature.empty()) std::abort();
    if (release.url !=
        manifest->platforms.at(std::string(up::kTarget)).at("url").get<std::string>())
      std::abort();
    if (!up::check_transport(release.url)) std::abort();
  }
  return 0;
}
