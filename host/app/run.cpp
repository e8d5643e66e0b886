#include "app/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <pthread.h>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "core/deep_link.hpp"
#include "core/event_bus.hpp"
#include "window_modes/focus.hpp"
#include "app/shell.hpp"
#include "app/media_registry.hpp"
#include "app/setup.hpp"
#include "core/trace.hpp"
#include "commands/registry.hpp"
#include "config/app_config.hpp"
#include "config/asset_table.hpp"
#include "capture/capture_path.hpp"
#include "platform/linux/session/session_capture.hpp"
#include "platform/linux/desktop/single_instance.hpp"
#include "platform/linux/x11/x11_capture.hpp"

namespace selka {

namespace {

constexpr int kStartupFailure = 101;

struct PackagedContext {
  config::AssetTable assets;
};

// The document must be in the table and readable; anything less is a broken build.
Result<PackagedContext> build_packaged_context() {
  auto assets = config::AssetTable::packaged();
  const auto* document = assets.find("/index.html");
  if (!document) return fail("the asset table holds no /index.html");
  if (auto bytes = config::AssetTable::decompress(*document); !bytes) {
    return std::unexpected(bytes.error());
  }
  return PackagedContext{assets};
}

// Builds the packaged context on its own thread with an 8 MiB stack and waits for it.
Result<Result<PackagedContext>> build_on_context_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, config::kContextThreadStack);
  struct Job {
    std::optional<Result<PackagedContext>> result;
  } job;
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "selka-context");
        auto* j = static_cast<Job*>(data);
        j->result = build_packaged_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

// A deep link that is not the sign-in callback never reaches the page; the log says so, without
// the link's query, which may carry a code.
std::optional<std::string> sign_in_link_from_command_line(const std::vector<std::string>& args) {
  return selka::sign_in_link_from_command_line(
      args, config::kDeepLinkScheme, [](const std::string& link) {
        std::fprintf(stderr, "[deep-link] ignored a link that is not the sign-in callback: %s\n",
                     link.c_str());
      });
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

int startup_failure(std::string_view message) {
  std::fprintf(stderr, "error while running application: %.*s\n", static_cast<int>(message.size()),
               message.data());
  return kStartupFailure;
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 2 && args[1] == kWarmMediaRegistryArg) return warm_media_registry();

  auto context = build_on_context_thread();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return kStartupFailure;
  }
  if (!*context) {
    std::fprintf(stderr, "the packaged context failed during creation: %s\n",
                 context->error().message.c_str());
    return kStartupFailure;
  }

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
  std::optional<std::string> current_link = sign_in_link_from_command_line(args);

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
  Shell shell((*context)->assets, commands, events, std::move(shell_options));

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
  auto setup =
      run_setup(SetupContext{shell, commands, events, args, &current_link, request_exit, state});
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
        if (auto link = sign_in_link_from_command_line(handover->args)) {
          *w->current = *link;
          w->events->emit("deep-link://new-url", nlohmann::json::array({*link}));
        }
        focus_main_window(w->shell->main_window_ops());
        return G_SOURCE_CONTINUE;
      },
      &watch);

  shell.load_document();
  gtk_main();
  return shell.exit_code();
}

}  // namespace selka
