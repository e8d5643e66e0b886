// The updater's ties to this process on Windows: its own executable and arguments, the built-in
// channel values, the installed copy's registration, and the restart as a new process.

#include <windows.h>

#include <cstdio>

#include "commands/updater_commands.hpp"
#include "config/app_config.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/restart.hpp"
#include "platform/windows/win32.hpp"
#include "updater/installer.hpp"

namespace selka {

namespace {

using namespace platform::windows;

std::filesystem::path own_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

UpdaterHost make_updater_host(std::function<void(std::string_view, const json&)> emit,
                              std::function<void(std::function<void()>)> run_on_main) {
  UpdaterHost host = built_in_updater_host(std::move(emit), std::move(run_on_main));
  host.config.install.executable = own_executable();
  host.config.install.identifier = std::string(config::kIdentifier);
  // The program the last update moved aside, now that the process that ran it has ended.
  updater::remove_stale_install_files(host.config.install.executable);
  host.args = command_line_arguments().value_or(std::vector<std::string>{});
  if (host.args.empty()) host.args.push_back(host.config.install.executable.string());
  host.exec = [](const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto started = restart_into(program, args);
    if (!started) std::fprintf(stderr, "restart: %s\n", started.error().message.c_str());
  };
  return host;
}

}  // namespace selka
