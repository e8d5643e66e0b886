#include "app/run.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "core/event_bus.hpp"
#include "app/shell.hpp"
#include "app/media_registry.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "core/trace.hpp"
#include "commands/registry.hpp"
#include "config/app_config.hpp"
#include "capture/capture_path.hpp"
#include "commands/updater_commands.hpp"
#include "platform/linux/desktop/gio_opener.hpp"
#include "platform/linux/desktop/single_instance.hpp"
#include "platform/linux/desktop/web_painting.hpp"
#include "platform/linux/gtk/gtk_menus.hpp"
#include "platform/linux/process/own_executable.hpp"
#include "platform/linux/secrets/secret_store_libsecret.hpp"
#include "platform/linux/session/session_capture.hpp"
#include "platform/linux/x11/x11_capture.hpp"

namespace selka {

namespace {

std::filesystem::path own_executable(const std::string& program) {
  auto exe = platform::own_executable();
  return exe.empty() ? std::filesystem::absolute(program) : exe;
}

// The Linux parts: the Secret Service, GIO's opener, GTK's menus, X11 or the desktop portal for
// pictures as the session calls for, and the updater's ties to this process.
SystemParts linux_system_parts(Shell& shell, EventBus& events,
                               const std::filesystem::path& data_dir) {
  return SystemParts{
      .secrets = std::make_unique<platform::LibsecretSecretStore>(),
      .opener = std::make_unique<platform::GioOpener>(),
      .menus = std::make_unique<platform::GtkMenus>([&shell] { return shell.main_window(); }),
      .make_capture =
          platform::make_session_capture_factory(capture::session_environment(), data_dir),
      .excluded_apps = load_excluded_apps(data_dir),
      .updater = std::make_shared<const UpdaterHost>(make_updater_host(
          [events = &events](std::string_view event, const json& payload) {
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
  };
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 2 && args[1] == kWarmMediaRegistryArg) return warm_media_registry();
  // Sets the environment that the browser view's processes inherit, while no thread may read it.
  platform::choose_web_painting();

  auto assets = packaged_assets_or_report();
  if (!assets) return kStartupFailure;

  // Plug-in 1, the single-instance guard: a second process hands over and leaves with 0.
  platform::SingleInstance instance;
  auto role = platform::SingleInstance::acquire(std::string(config::kIdentifier),
                                                {args, current_dir()}, instance);
  if (!role) return startup_failure(role.error().message);
  if (*role == platform::SingleInstance::Role::Secondary) return 0;
  // Long before the page's first sound; a second start has nothing to warm.
  if (std::string_view(g_getenv("SELKA_MEDIA_WARMUP") ? g_getenv("SELKA_MEDIA_WARMUP") : "") !=
      "0") {
    start_media_registry_warmup();
  }

  // Plug-in 2, the deep-link handler: a link on our own command line is remembered, not sent.
  std::optional<std::string> current_link = sign_in_link_of(args);

  // Captures run on worker threads with their own X connections; Xlib must know before GTK
  // opens the first one.
  platform::prepare_x11_capture();
  // On Wayland the window stays an X11 client: placement and keep-above need global coordinates.
  platform::choose_window_backend(capture::session_environment());
  if (!gtk_init_check(&argc, &argv)) {
    return startup_failure("cannot open the display (is DISPLAY set?)");
  }
  trace(TraceTopic::startup, "display open");

  CommandRegistry commands;
  EventBus events;
  const bool automation =
      std::string_view(g_getenv("SELKA_AUTOMATION") ? g_getenv("SELKA_AUTOMATION") : "") == "1";
  ShellOptions shell_options;
  shell_options.automation = automation;
  if (const char* withheld = g_getenv("SELKA_AUTOMATION_WITHHOLD_ASSETS"); automation && withheld) {
    for (auto part : std::views::split(std::string_view(withheld), ',')) {
      if (!part.empty()) shell_options.withheld_assets.emplace_back(std::string_view(part));
    }
  }
  Shell shell(*assets, commands, events, std::move(shell_options));

  // A terminal's Ctrl+C or a session's SIGTERM closes the app as the close button would. In
  // place before anything else, so that no later step can leave the signals with their default
  // action of killing the process.
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        +[](gpointer s) -> gboolean {
          static_cast<Shell*>(s)->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        &shell);
  }

  if (auto created = shell.create_main_window(); !created) {
    return startup_failure(created.error().message);
  }
  trace(TraceTopic::startup, "window shown");

  ManagedState state;
  auto request_exit = [&shell] {
    g_idle_add(
        +[](gpointer s) -> gboolean {
          static_cast<Shell*>(s)->request_exit(0);
          return G_SOURCE_REMOVE;
        },
        &shell);
    return true;
  };
  auto setup = run_setup(SetupContext{
      .view = shell,
      .main_window = [&shell] { return shell.main_window_ops(); },
      .frames = shell.frame_store(),
      .commands = commands,
      .events = events,
      .argv = args,
      .current_deep_link = &current_link,
      .request_exit = request_exit,
      .executable = own_executable(args.at(0)),
      .system_parts =
          [&shell, &events](const std::filesystem::path& data_dir) {
            return linux_system_parts(shell, events, data_dir);
          },
      .state = state,
  });
  if (!setup) return startup_failure(setup.error().message);
  trace(TraceTopic::startup, "setup done");

  // Second starts: the deep link (if any) goes out as an event, then the window comes forward.
  struct Watch {
    platform::InstanceGuard* instance;
    Shell* shell;
    EventBus* events;
    std::optional<std::string>* current;
  } watch{&instance, &shell, &events, &current_link};
  g_unix_fd_add(
      instance.listen_fd(), G_IO_IN,
      +[](int, GIOCondition, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        auto handover = w->instance->accept_one();
        if (!handover) return G_SOURCE_CONTINUE;
        take_handover(*handover, *w->current, *w->events, w->shell->main_window_ops());
        return G_SOURCE_CONTINUE;
      },
      &watch);

  shell.load_document();
  gtk_main();
  return shell.exit_code();
}

}  // namespace selka
