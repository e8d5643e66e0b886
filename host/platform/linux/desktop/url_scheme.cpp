#include "platform/linux/desktop/url_scheme.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace selka::platform {

namespace fs = std::filesystem;

namespace {

Result<fs::path> env_dir(const char* var, const char* fallback_under_home) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return fail(fmt::format("neither {} nor HOME is set", var));
  return fs::path(home) / fallback_under_home;
}

// Writes through a temporary file and a rename, so a crash never leaves half a file.
Result<void> write_file_atomically(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return fail(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  auto tmp = path;
  tmp += fmt::format(".tmp{}", ::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(fmt::format("cannot write {}", tmp.string()));
    out << content;
    out.flush();
    if (!out) return fail(fmt::format("cannot write {}", tmp.string()));
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(fmt::format("cannot replace {}: {}", path.string(), ec.message()));
  }
  return {};
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets key=value inside [section], creating either when missing. For the association list the
// desktop id is put first and not repeated.
void set_in_section(std::vector<std::string>& lines, std::string_view section, std::string_view key,
                    std::string_view desktop_id, bool list) {
  const std::string header = fmt::format("[{}]", section);
  std::size_t start = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == header) {
      start = i;
      break;
    }
  }
  if (start == lines.size()) {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(fmt::format("{}={};", key, desktop_id));
    return;
  }
  std::size_t end = start + 1;
  while (end < lines.size() && !(lines[end].starts_with("[") && lines[end].ends_with("]"))) ++end;
  const std::string prefix = fmt::format("{}=", key);
  for (std::size_t i = start + 1; i < end; ++i) {
    if (!lines[i].starts_with(prefix)) continue;
    std::string value = fmt::format("{};", desktop_id);
    if (list) {
      std::istringstream items(lines[i].substr(prefix.size()));
      for (std::string item; std::getline(items, item, ';');) {
        if (!item.empty() && item != desktop_id) value += item + ";";
      }
    }
    lines[i] = prefix + value;
    return;
  }
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end),
               fmt::format("{}={};", key, desktop_id));
}

}  // namespace

Result<XdgDirs> xdg_dirs() {
  auto data = env_dir("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto config = env_dir("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  return XdgDirs{*data, *config};
}

std::string desktop_exec_line(const fs::path& exe) {
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // '%' introduces field codes; a literal one is doubled. The string escape rules of the
  // format then double every backslash once more.
  std::string out;
  for (char c : quoted) {
    if (c == '%')
      out += "%%";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out + " %u";
}

std::string update_mimeapps(std::string_view mimeapps, std::string_view mime_type,
                            std::string_view desktop_id) {
  auto lines = split_lines(mimeapps);
  set_in_section(lines, "Default Applications", mime_type, desktop_id, false);
  set_in_section(lines, "Added Associations", mime_type, desktop_id, true);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Result<void> register_url_scheme(const XdgDirs& dirs, std::string_view identifier,
                                 std::string_view product_name, std::string_view scheme,
                                 const fs::path& exe) {
  const std::string desktop_id = fmt::format("{}.desktop", identifier);
  const std::string mime = fmt::format("x-scheme-handler/{}", scheme);
  const std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType={};\n",
      product_name, desktop_exec_line(exe), mime);
  if (auto r = write_file_atomically(dirs.data_home / "applications" / desktop_id, entry); !r) {
    return r;
  }
  const auto mimeapps_path = dirs.config_home / "mimeapps.list";
  std::string current;
  {
    std::error_code ec;
    if (fs::exists(mimeapps_path, ec)) {
      std::ifstream in(mimeapps_path, std::ios::binary);
      if (!in) return fail(fmt::format("cannot read {}", mimeapps_path.string()));
      current.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  auto updated = update_mimeapps(current, mime, desktop_id);
  if (updated == current) return {};
  return write_file_atomically(mimeapps_path, updated);
}

Result<void> register_url_scheme_for_user(std::string_view identifier,
                                          std::string_view product_name, std::string_view scheme,
                                          const std::filesystem::path& exe) {
  auto dirs = xdg_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  return register_url_scheme(*dirs, identifier, product_name, scheme, exe);
}

}  // namespace selka::platform
