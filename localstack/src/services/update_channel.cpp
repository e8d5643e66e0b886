#include "services/update_channel.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/log.hpp"

namespace localstack {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Response bytes_response(const Request& req, http::status status, std::string_view type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::server, "selka-localstack");
  res.set(http::field::cache_control, "no-store");
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  const auto size = body.size();
  if (req.method() != http::verb::head) res.body() = std::move(body);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.content_length(size);
  return res;
}

}  // namespace

bool is_release_file_name(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

nlohmann::json resolve_package_urls(nlohmann::json manifest, const std::string& base) {
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return manifest;
  for (auto& [target, entry] : platforms->items()) {
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) continue;
    const auto url = entry["url"].get<std::string>();
    if (url.find("://") == std::string::npos) entry["url"] = base + url;
  }
  return manifest;
}

Response serve_update_channel(const Request& req, std::string_view path, const std::string& updates_dir) {
  const std::string agent(req[http::field::user_agent]);
  const std::string name(path.substr(std::string_view("/updates/").size()));
  const std::filesystem::path dir(updates_dir);
  if (name == "latest.json") {
    auto text = updates_dir.empty() ? std::nullopt : read_file(dir / "latest.json");
    log_line("update check from " + (agent.empty() ? std::string("an unnamed client") : agent) +
             (text ? ": manifest served" : ": no update"));
    if (!text) return bytes_response(req, http::status::no_content, "application/json", "");
    auto manifest = nlohmann::json::parse(*text, nullptr, false);
    if (manifest.is_discarded()) {
      // A broken manifest is served as it is: the updater must cope with one.
      return bytes_response(req, http::status::ok, "application/json", *text);
    }
    const std::string host(req[http::field::host]);
    manifest = resolve_package_urls(std::move(manifest), "http://" + host + "/updates/");
    return bytes_response(req, http::status::ok, "application/json", manifest.dump());
  }
  if (!updates_dir.empty() && is_release_file_name(name)) {
    if (auto bytes = read_file(dir / name)) {
      log_line("update package " + name + " served (" + std::to_string(bytes->size()) + " bytes)");
      return bytes_response(req, http::status::ok, "application/octet-stream", std::move(*bytes));
    }
  }
  return bytes_response(req, http::status::not_found, "text/plain; charset=utf-8", "not found\n");
}

}  // namespace localstack
