#include "app/setup.hpp"

#include <cstdio>

#include "auth_storage/app_data_dir.hpp"
#include "auth_storage/auth_storage.hpp"
#include "auth_storage/pending_auth_storage.hpp"
#include "capture/excluded_apps.hpp"
#include "commands/frame_store.hpp"
#include "commands/host_commands.hpp"
#include "config/app_config.hpp"
#include "platform/menus.hpp"
#include "platform/opener.hpp"
#include "platform/secret_store.hpp"
#include "platform/url_scheme.hpp"
#include "window_modes/focus.hpp"
#include "window_modes/wipe_mode.hpp"

namespace selka {

ManagedState::ManagedState() = default;
ManagedState::~ManagedState() = default;

std::shared_ptr<capture::ExcludedApps> load_excluded_apps(const std::filesystem::path& data_dir) {
  auto apps =
      std::make_shared<capture::ExcludedApps>(data_dir / std::string(capture::kExcludedAppsFile));
  if (auto error = apps->load_error()) std::fprintf(stderr, "[privacy] %s\n", error->c_str());
  return apps;
}

Result<void> run_setup(SetupContext ctx) {
  // 1. Register the deep-link scheme for this user.
  if (auto r = platform::register_url_scheme_for_user(config::kIdentifier, config::kProductName,
                                                      config::kDeepLinkScheme, ctx.executable);
      !r) {
    return r;
  }

  // 2. The host's own deep-link listener brings the window forward for any list of URLs.
  ctx.events.listen_host("deep-link://new-url", [window = ctx.main_window](const json& payload) {
    if (!payload.is_array()) return;
    for (const auto& url : payload) {
      if (!url.is_string()) return;
    }
    focus_main_window(window());
  });

  // 3. The auth storage. Without a data folder the app cannot keep a session: a start-up
  // failure. Without a usable key it runs in memory-only mode, which is not.
  auto data_dir = resolve_app_data_dir(config::kIdentifier);
  if (!data_dir) return std::unexpected(data_dir.error());
  SystemParts parts = ctx.system_parts(*data_dir);
  // The key lookup may wait for the user to unlock the keyring, so it runs on the main loop; the
  // window paints meanwhile and the commands answer once the key is known.
  ctx.state.secrets = std::move(parts.secrets);
  ctx.state.auth_storage = std::make_unique<PendingAuthStorage>();
  AuthStorage::create_async(
      *data_dir, *ctx.state.secrets, config::kIdentifier,
      [pending = ctx.state.auth_storage.get()](std::unique_ptr<AuthStorage> storage) {
        pending->open(std::move(storage));
      });

  // 4. The window-mode state, empty.
  ctx.state.wipe_state = std::make_unique<WipeState>();

  // 5. Every host command.
  ctx.state.opener = std::move(parts.opener);
  ctx.state.menus = std::move(parts.menus);
  register_host_commands(ctx.commands, HostServices{
                                           .events = &ctx.events,
                                           .request_exit = ctx.request_exit,
                                           .current_deep_link = ctx.current_deep_link,
                                           .opener = ctx.state.opener.get(),
                                           .menus = ctx.state.menus.get(),
                                           .view = &ctx.view,
                                           .wipe_state = ctx.state.wipe_state.get(),
                                           .pending_auth_storage = ctx.state.auth_storage.get(),
                                           .make_capture = std::move(parts.make_capture),
                                           .excluded_apps = std::move(parts.excluded_apps),
                                           .frames = ctx.frames,
                                           .updater = std::move(parts.updater),
                                       });

  return {};
}

}  // namespace selka
