#include "platform/windows/restart.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include <fmt/format.h>

#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

namespace {

// One argument as CommandLineToArgvW reads it back: quoted when it is empty or holds a space,
// tab or quote; backslashes are literal except before a quote, where each is doubled.
void append_argument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

std::wstring command_line_for(const std::vector<std::string>& args) {
  std::wstring line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += L' ';
    append_argument(line, to_wide(args[i]).value_or(L""));
  }
  return line;
}

Result<void> restart_into(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  HANDLE self = nullptr;
  // SYNCHRONIZE only: the new process can wait for this one to end and do nothing else to it.
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &self,
                         SYNCHRONIZE, TRUE, 0)) {
    return std::unexpected(last_error("DuplicateHandle(process)"));
  }
  const unique_handle held(self);
  const std::wstring value = std::to_wstring(reinterpret_cast<std::uintptr_t>(self));
  if (!::SetEnvironmentVariableW(std::wstring(kRestartedFromVariable).c_str(), value.c_str())) {
    return std::unexpected(last_error("SetEnvironmentVariableW"));
  }
  std::wstring line =
      command_line_for(args.empty() ? std::vector<std::string>{"selka-rezi"} : args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
  const Error error = last_error("CreateProcessW");
  ::SetEnvironmentVariableW(std::wstring(kRestartedFromVariable).c_str(), nullptr);
  if (!started) return std::unexpected(error);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  std::fflush(nullptr);
  ::ExitProcess(0);
}

void wait_for_previous_process() {
  const std::wstring name(kRestartedFromVariable);
  wchar_t text[32] = {};
  const DWORD length = ::GetEnvironmentVariableW(name.c_str(), text, 32);
  if (length == 0 || length >= 32) return;
  // This process's own children must not wait for a handle they do not have.
  ::SetEnvironmentVariableW(name.c_str(), nullptr);
  wchar_t* end = nullptr;
  const unsigned long long value = std::wcstoull(text, &end, 10);
  if (end == text || *end != L'\0' || value == 0) return;
  HANDLE previous = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  // Only a process handle is waited for (a value set by anyone else names nothing of ours).
  if (::GetProcessId(previous) == 0) return;
  ::WaitForSingleObject(previous, kRestartWaitMs);
  ::CloseHandle(previous);
}

}  // namespace selka::platform::windows
