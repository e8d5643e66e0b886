#include "app/setup.hpp"

#include <filesystem>
#include <system_error>

#include "app/focus.hpp"
#include "config/app_config.hpp"
#include "platform/linux/url_scheme.hpp"

namespace selka {

namespace {

std::filesystem::path own_executable(const std::string& program) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::absolute(program) : exe;
}

}  // namespace

Result<void> run_setup(SetupContext ctx) {
  // 1. Register the deep-link scheme for this user.
  auto dirs = platform::xdg_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  if (auto r = platform::register_url_scheme(*dirs, config::kIdentifier, config::kProductName,
                                             config::kDeepLinkScheme,
                                             own_executable(ctx.program));
      !r) {
    return r;
  }

  // 2. The host's own deep-link listener brings the window forward for any list of URLs.
  Shell* shell = &ctx.shell;
  ctx.events.listen_host("deep-link://new-url", [shell](const json& payload) {
    if (!payload.is_array()) return;
    for (const auto& url : payload) {
      if (!url.is_string()) return;
    }
    focus_main_window(shell->main_window_ops());
  });

  return {};
}

}  // namespace selka
