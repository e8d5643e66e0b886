// The updater's ties to this process on Linux: its own executable and arguments from /proc, the
// built-in channel values, and execv for the restart.

#include <unistd.h>

#include <fstream>

#include "commands/updater_commands.hpp"
#include "config/app_config.hpp"
#include "platform/linux/process/own_executable.hpp"
#include "updater/installer.hpp"

namespace selka {

namespace {

std::vector<std::string> own_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

UpdaterHost make_updater_host(std::function<void(std::string_view, const json&)> emit,
                              std::function<void(std::function<void()>)> run_on_main) {
  UpdaterHost host;
  host.config.endpoint = std::string(config::kUpdateEndpoint);
  host.config.public_key_base64 = std::string(config::kUpdatePublicKey);
  host.config.current_version = std::string(config::kVersion);
  host.config.install.executable = platform::own_executable();
  // An update killed part-way leaves its temporary copy of the program beside the executable.
  updater::remove_stale_install_files(host.config.install.executable);
  host.config.install.package_name = std::string(config::kExecutableName);
  host.emit = std::move(emit);
  host.run_on_main = std::move(run_on_main);
  host.args = own_args();
  if (host.args.empty()) host.args.push_back(host.config.install.executable.string());
  host.exec = [](const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
  };
  return host;
}

}  // namespace selka
