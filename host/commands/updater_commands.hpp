#pragma once
// The updater and process-restarter commands of the shell: check, download, install,
// download-and-install, release of an update handle, and restart.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "updater/updater.hpp"

namespace selka {

struct UpdaterHost {
  updater::UpdaterConfig config;
  // Runs a task on the main thread (events and the restart must happen there).
  std::function<void(std::function<void()>)> run_on_main;
  // Emits a host event to the page; called on the main thread only.
  std::function<void(std::string_view event, const json& payload)> emit;
  // Replaces the process with `program` started with `args`; returns only on failure.
  std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)>
      exec;
  std::vector<std::string> args;
};

// The event that carries download progress: {"rid", "event": "Started"|"Progress"|"Finished",
// "data": {...}}.
inline constexpr std::string_view kDownloadEvent = "updater://download";

void register_updater_commands(CommandRegistry& registry, UpdaterHost host);

// The host as the running app uses it: the built-in endpoint and key, this executable, events
// through `emit`, GLib's main loop for `run_on_main` and execv for the restart.
UpdaterHost make_updater_host(std::function<void(std::string_view, const json&)> emit,
                              std::function<void(std::function<void()>)> run_on_main);

}  // namespace selka
