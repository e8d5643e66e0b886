#include "updater/manifest.hpp"

#include <fmt/format.h>

#include "updater/http.hpp"
#include "updater/version.hpp"

namespace selka::updater {

namespace {

using json = nlohmann::json;

Result<std::string> optional_string(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return fail(fmt::format("the update manifest's {} is not a string", name));
  return it->get<std::string>();
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fail("the update manifest is not valid JSON");
  if (!doc.is_object()) return fail("the update manifest is not a JSON object");
  Manifest m;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return fail("the update manifest has no version");
  }
  m.version = version->get<std::string>();
  if (auto v = parse_version(m.version); !v) {
    return fail(
        fmt::format("the update manifest's version \"{}\" is not a valid version", m.version));
  }
  auto notes = optional_string(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = *notes;
  auto date = optional_string(doc, "pub_date");
  if (!date) return std::unexpected(date.error());
  m.pub_date = *date;
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return fail("the update manifest has no platforms");
  }
  m.platforms = *platforms;
  m.raw = std::move(doc);
  return m;
}

Result<std::optional<Release>> find_update(const Manifest& manifest, std::string_view current,
                                           std::string_view target) {
  auto newer = is_newer(manifest.version, current);
  if (!newer) return std::unexpected(newer.error());
  if (!*newer) return std::optional<Release>{};

  auto entry = manifest.platforms.find(std::string(target));
  if (entry == manifest.platforms.end() || !entry->is_object()) {
    return fail(fmt::format("the update manifest offers no package for {}", target));
  }
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string() || url->get<std::string>().empty()) {
    return fail(fmt::format("the update manifest's {} entry has no url", target));
  }
  auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string() ||
      signature->get<std::string>().empty()) {
    return fail(fmt::format("the update manifest's {} entry has no signature", target));
  }
  if (auto ok = check_transport(url->get<std::string>()); !ok) return std::unexpected(ok.error());
  return Release{manifest.version,  std::string(current),    manifest.notes,
                 manifest.pub_date, url->get<std::string>(), signature->get<std::string>(),
                 manifest.raw};
}

Result<void> check_transport(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return std::unexpected(parts.error());
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return {};
  return fail(fmt::format("refusing to fetch an update over an insecure connection: {}", url));
}

}  // namespace selka::updater
