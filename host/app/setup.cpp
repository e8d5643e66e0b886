#include "app/setup.hpp"

#include <filesystem>
#include <system_error>

#include "app/focus.hpp"
#include "auth_storage/app_data_dir.hpp"
#include "auth_storage/auth_storage.hpp"
#include "auth_storage/pending_auth_storage.hpp"
#include "commands/auth_storage_commands.hpp"
#include "commands/capture_commands.hpp"
#include "commands/window_commands.hpp"
#include "config/app_config.hpp"
#include "platform/linux/secret_store_libsecret.hpp"
#include "platform/linux/url_scheme.hpp"
#include "platform/linux/x11_capture.hpp"
#include "window_modes/wipe_mode.hpp"

namespace selka {

namespace {

std::filesystem::path own_executable(const std::string& program) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::absolute(program) : exe;
}

}  // namespace

ManagedState::ManagedState() = default;
ManagedState::~ManagedState() = default;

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

  // 3. The auth storage. Without a data folder the app cannot keep a session: a start-up
  // failure. Without a usable key it runs in memory-only mode, which is not.
  auto data_dir = resolve_app_data_dir(config::kIdentifier);
  if (!data_dir) return std::unexpected(data_dir.error());
  // The key lookup may wait for the user to unlock the keyring, so it runs on the main loop; the
  // window paints meanwhile and the commands answer once the key is known.
  ctx.state.secrets = std::make_unique<platform::LibsecretSecretStore>();
  ctx.state.auth_storage = std::make_unique<PendingAuthStorage>();
  AuthStorage::create_async(*data_dir, *ctx.state.secrets, config::kIdentifier,
                            [pending = ctx.state.auth_storage.get()](
                                std::unique_ptr<AuthStorage> storage) {
                              pending->open(std::move(storage));
                            });
  register_auth_storage_commands(ctx.commands, *ctx.state.auth_storage);

  // 4. The window-mode state, empty.
  ctx.state.wipe_state = std::make_unique<WipeState>();
  register_window_commands(ctx.commands, *ctx.state.wipe_state);

  // Screen capture keeps no state; each capture opens its own display connection.
  register_capture_commands(ctx.commands, [] { return platform::make_x11_capture_component(); });

  return {};
}

}  // namespace selka
