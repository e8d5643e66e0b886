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
  // Automation (SELKA_AUTOMATION=1 with SELKA_AUTOMATION_UPDATE=1): once the event loop runs,
  // the host asks the update channel and installs and restarts into what it offers, through
  // the same dispatcher and commands the update notice uses, and logs each step. This drives
  // the update where no page can press the notice's button (a host without a browser view).
  bool update_at_start = false;
};

// The event that carries download progress: {"rid", "event": "Started"|"Progress"|"Finished",
// "data": {...}}.
inline constexpr std::string_view kDownloadEvent = "updater://download";

void register_updater_commands(CommandRegistry& registry, UpdaterHost host);

// What every platform's host holds alike: the built-in endpoint and key, this release's version,
// `emit`, `run_on_main`, and the automation switch read from the environment.
UpdaterHost built_in_updater_host(std::function<void(std::string_view, const json&)> emit,
                                  std::function<void(std::function<void()>)> run_on_main);

// The host as the running app uses it: the built-in endpoint and key, this executable, events
// through `emit`, the event loop for `run_on_main`, and the restart: execv on Linux
// (platform/linux/updater_host.cpp), a new process on Windows (platform/windows/).
UpdaterHost make_updater_host(std::function<void(std::string_view, const json&)> emit,
                              std::function<void(std::function<void()>)> run_on_main);

}  // namespace selka
