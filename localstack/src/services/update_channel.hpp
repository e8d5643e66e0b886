#pragma once
// The update channel for development and tests: a folder of releases served as the update
// manifest (latest.json) and its packages under /updates/.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "network/http_util.hpp"

namespace localstack {

// Answers GET/HEAD /updates/latest.json and /updates/<file>. Without a folder, or without a
// latest.json in it, the manifest answers 204 (no update).
Response serve_update_channel(const Request& req, std::string_view path, const std::string& updates_dir);

// Package URLs in the manifest may be relative to the manifest's own address, so a release
// folder works on any port; they are made absolute against `base` (ending in "/updates/").
nlohmann::json resolve_package_urls(nlohmann::json manifest, const std::string& base);

// A file the channel may serve: a plain name inside the folder, not hidden.
bool is_release_file_name(std::string_view name);

}  // namespace localstack
