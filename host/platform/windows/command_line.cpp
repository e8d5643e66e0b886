#include "platform/windows/command_line.hpp"

#include <windows.h>

#include <shellapi.h>

#include <memory>

#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

Result<std::vector<std::string>> command_line_arguments() {
  int argc = 0;
  const std::unique_ptr<wchar_t*, LocalFreer> argv(
      ::CommandLineToArgvW(::GetCommandLineW(), &argc));
  if (!argv) return std::unexpected(last_error("CommandLineToArgvW"));
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    auto arg = to_utf8(argv.get()[i]);
    if (!arg) return std::unexpected(arg.error());
    args.push_back(std::move(*arg));
  }
  return args;
}

}  // namespace selka::platform::windows
