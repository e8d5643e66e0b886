#include "platform/linux/desktop/browser_data.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <vector>

namespace selka::platform {

namespace fs = std::filesystem;

namespace {

bool absolute(const char* value) { return value != nullptr && value[0] == '/'; }

// A move across file systems copies and then removes; a failed copy leaves the source whole.
Result<void> move_entry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) {
    return fail(fmt::format("cannot move {} to {}: {}", from.string(), to.string(), ec.message()));
  }
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return fail(fmt::format("cannot copy {} to {}: {}", from.string(), to.string(), ec.message()));
  }
  fs::remove_all(from, ec);
  return {};
}

}  // namespace

Result<BrowserDataDirs> browser_data_dirs_from(std::string_view identifier,
                                               const char* xdg_data_home,
                                               const char* xdg_cache_home, const char* home) {
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos) {
    return fail(fmt::format("invalid application identifier \"{}\"", identifier));
  }
  auto base = [&](const char* xdg, const char* fallback) -> Result<fs::path> {
    if (absolute(xdg)) return fs::path(xdg).lexically_normal();
    if (absolute(home)) return (fs::path(home) / fallback).lexically_normal();
    return fail("could not find the browser view's data folders: HOME is not an absolute path");
  };
  auto data = base(xdg_data_home, ".local/share");
  if (!data) return std::unexpected(data.error());
  auto cache = base(xdg_cache_home, ".cache");
  if (!cache) return std::unexpected(cache.error());
  return BrowserDataDirs{*data / identifier, *cache / identifier};
}

Result<void> adopt_old_browser_data(const fs::path& old_dir, const fs::path& new_dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(old_dir, ec))) return {};
  if (fs::equivalent(old_dir, new_dir, ec)) return {};
  fs::create_directories(new_dir, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", new_dir.string(), ec.message()));
  // The listing is taken whole first: entries leave the folder while we go.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(old_dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return fail(fmt::format("cannot read {}: {}", old_dir.string(), ec.message()));
  std::optional<Error> first_error;
  for (const auto& entry : entries) {
    const auto target = new_dir / entry.filename();
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    if (auto moved = move_entry(entry, target); !moved && !first_error) {
      first_error = moved.error();
    }
  }
  fs::remove(old_dir, ec);  // only succeeds when empty
  if (first_error) return std::unexpected(*first_error);
  return {};
}

}  // namespace selka::platform
