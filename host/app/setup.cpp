#include "app/setup.hpp"

#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "auth_storage/app_data_dir.hpp"
#include "auth_storage/auth_storage.hpp"
#include "auth_storage/pending_auth_storage.hpp"
#include "capture/excluded_apps.hpp"
#include "commands/host_commands.hpp"
#include "commands/updater_commands.hpp"
#include "config/app_config.hpp"
#include "platform/linux/desktop/gio_opener.hpp"
#include "platform/linux/gtk/gtk_menus.hpp"
#include "platform/linux/secrets/secret_store_libsecret.hpp"
#include "platform/linux/session/session_capture.hpp"
#include "platform/linux/process/own_executable.hpp"
#include "platform/url_scheme.hpp"
#include "window_modes/focus.hpp"
#include "window_modes/wipe_mode.hpp"

namespace selka {

namespace {

std::filesystem::path own_executable(const std::string& program) {
  auto exe = platform::own_executable();
  return exe.empty() ? std::filesystem::absolute(program) : exe;
}

}  // namespace

ManagedState::ManagedState() = default;
ManagedState::~ManagedState() = default;

Result<void> run_setup(SetupContext ctx) {
  // 1. Register the deep-link scheme for this user.
  if (auto r = platform::register_url_scheme_for_user(config::kIdentifier, config::kProductName,
                                                      config::kDeepLinkScheme,
                                                      own_executable(ctx.argv.at(0)));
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
  AuthStorage::create_async(
      *data_dir, *ctx.state.secrets, config::kIdentifier,
      [pending = ctx.state.auth_storage.get()](std::unique_ptr<AuthStorage> storage) {
        pending->open(std::move(storage));
      });

  // 4. The window-mode state, empty.
  ctx.state.wipe_state = std::make_unique<WipeState>();

  // 5. The apps kept out of pictures. A damaged list is reported here and in the settings; the
  // file stays as it is until the user saves a new list.
  auto excluded_apps =
      std::make_shared<capture::ExcludedApps>(*data_dir / std::string(capture::kExcludedAppsFile));
  if (auto error = excluded_apps->load_error()) {
    std::fprintf(stderr, "[privacy] %s\n", error->c_str());
  }

  // 6. Every host command.
  ctx.state.opener = std::make_unique<platform::GioOpener>();
  ctx.state.menus = std::make_unique<platform::GtkMenus>([shell] { return shell->main_window(); });
  register_host_commands(
      ctx.commands,
      HostServices{
          .events = &ctx.events,
          .request_exit = ctx.request_exit,
          .current_deep_link = ctx.current_deep_link,
          .opener = ctx.state.opener.get(),
          .menus = ctx.state.menus.get(),
          .view = &ctx.shell,
          .wipe_state = ctx.state.wipe_state.get(),
          .pending_auth_storage = ctx.state.auth_storage.get(),
          // X11 or the desktop portal, as the session calls for.
          .make_capture =
              platform::make_session_capture_factory(capture::session_environment(), *data_dir),
          .excluded_apps = std::move(excluded_apps),
          .frames = shell->frame_store(),
          .updater = std::make_shared<const UpdaterHost>(make_updater_host(
              [events = &ctx.events](std::string_view event, const json& payload) {
                events->emit(event, payload);
              },
              [](std::function<void()> task) {
                g_idle_add_full(
                    G_PRIORITY_DEFAULT,
                    +[](gpointer t) -> gboolean {
                      (*static_cast<std::function<void()>*>(t))();
                      return G_SOURCE_REMOVE;
                    },
                    new std::function<void()>(std::move(task)),
                    +[](gpointer t) { delete static_cast<std::function<void()>*>(t); });
              })),
      });

  return {};
}

}  // namespace selka
