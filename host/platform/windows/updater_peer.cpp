// A second program for the updater tests, in two parts:
//  - run with /S (as the install step runs an installer): writes its command line to the file
//    SELKA_FAKE_SETUP_LOG names and exits with the code SELKA_FAKE_SETUP_EXIT gives;
//  - "restart <file>": restarts into itself as "restarted <file> <pid>";
//  - "restarted <file> <pid>": waits as a restarted process does, then writes to <file> whether
//    process <pid> had ended by then.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/restart.hpp"
#include "platform/windows/win32.hpp"

namespace {

using namespace selka::platform::windows;

std::vector<std::string> arguments() {
  int argc = 0;
  const std::unique_ptr<wchar_t*, LocalFreer> argv(
      ::CommandLineToArgvW(::GetCommandLineW(), &argc));
  std::vector<std::string> out;
  for (int i = 0; argv && i < argc; ++i) out.push_back(to_utf8(argv.get()[i]).value_or(""));
  return out;
}

std::filesystem::path own_path() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

}  // namespace

int main() {
  const auto args = arguments();
  if (args.size() >= 2 && args[1] == "/S") {
    const char* log = std::getenv("SELKA_FAKE_SETUP_LOG");
    const char* code = std::getenv("SELKA_FAKE_SETUP_EXIT");
    if (log) {
      const std::wstring line = ::GetCommandLineW();
      std::ofstream(log, std::ios::binary) << to_utf8(line).value_or("?");
    }
    return code ? std::atoi(code) : 0;
  }
  if (args.size() == 3 && args[1] == "restart") {
    auto r = restart_into(own_path(),
                          {args[0], "restarted", args[2], std::to_string(::GetCurrentProcessId())});
    std::fprintf(stderr, "%s\n", r ? "returned" : r.error().message.c_str());
    return 1;
  }
  if (args.size() == 4 && args[1] == "restarted") {
    wait_for_previous_process();
    const auto pid = static_cast<DWORD>(std::stoul(args[3]));
    const unique_handle previous(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    const bool ended = !previous || ::WaitForSingleObject(previous.get(), 0) == WAIT_OBJECT_0;
    const bool variable_left =
        ::GetEnvironmentVariableW(kRestartedFromVariable.data(), nullptr, 0) != 0;
    std::ofstream(args[2]) << (ended ? "previous ended" : "previous running")
                           << (variable_left ? ", variable left" : "");
    return 0;
  }
  return 2;
}
