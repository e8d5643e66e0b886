#include "capture/excluded_apps.hpp"

#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "capture/privacy_mask.hpp"
#include "capture/private_file.hpp"

namespace selka::capture {

namespace {

constexpr int kRecordVersion = 1;
// A clean list of kMaxExcludedApps names of kMaxAppNameLength bytes, escaped, fits well within
// this; anything larger is not a file we wrote.
constexpr std::uintmax_t kMaxFileSize = 64 * 1024;

}  // namespace

std::string serialize_excluded_apps(const std::vector<std::string>& apps) {
  return nlohmann::json{{"version", kRecordVersion}, {"apps", apps}}.dump() + "\n";
}

Result<std::vector<std::string>> parse_excluded_apps(std::string_view text) {
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return fail("not a JSON object");
  const auto version = record.find("version");
  if (version == record.end() || !version->is_number_integer() || *version != kRecordVersion) {
    return fail(fmt::format("not a version {} record", kRecordVersion));
  }
  const auto apps = record.find("apps");
  if (apps == record.end() || !apps->is_array()) return fail("no list of apps");
  std::vector<std::string> names;
  for (const auto& app : *apps) {
    if (!app.is_string()) return fail("an app name is not text");
    names.push_back(app.get<std::string>());
  }
  return clean_app_list(names);
}

ExcludedApps::ExcludedApps(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file_, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      load_error_ = fmt::format("cannot read {}: {}", file_.string(), ec.message());
    }
    return;
  }
  if (size > kMaxFileSize) {
    load_error_ = fmt::format("{} is larger than a list of apps can be", file_.string());
    return;
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in.is_open()) {
    load_error_ = fmt::format("cannot read {}", file_.string());
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto apps = parse_excluded_apps(text.str());
  if (!apps) {
    load_error_ = fmt::format("{} is damaged: {}", file_.string(), apps.error().message);
    return;
  }
  apps_ = std::move(*apps);
}

std::vector<std::string> ExcludedApps::list() const {
  std::lock_guard lock(mutex_);
  return apps_;
}

Result<std::vector<std::string>> ExcludedApps::replace(const std::vector<std::string>& apps) {
  auto clean = clean_app_list(apps);
  if (!clean) return std::unexpected(std::move(clean.error()));
  std::lock_guard lock(mutex_);
  if (auto written = replace_private_file(file_, serialize_excluded_apps(*clean)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  apps_ = *clean;
  load_error_.reset();
  return std::move(*clean);
}

std::optional<std::string> ExcludedApps::load_error() const {
  std::lock_guard lock(mutex_);
  return load_error_;
}

}  // namespace selka::capture
