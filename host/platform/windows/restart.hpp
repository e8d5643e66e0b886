#pragma once
// Restarting into the installed program. Windows has no exec: the running process starts the
// new one and exits. The new process would find the old one still holding the single-instance
// guard and hand its start over to it, just as it exits; so it is given a handle to the old
// process (inherited, named in an environment variable) and waits for it to end before it
// decides its role.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace selka::platform::windows {

// Names the inherited handle of the process a restart came from (decimal).
inline constexpr std::wstring_view kRestartedFromVariable = L"SELKA_RESTARTED_FROM";
// How long a restarted process waits for the previous one to end.
inline constexpr unsigned long kRestartWaitMs = 10'000;

// A command line whose CommandLineToArgvW reading is `args` exactly (spaces, quotes and
// backslashes included).
std::wstring command_line_for(const std::vector<std::string>& args);

// Starts `program` with `args` (args[0] is the program's name as started), handing it the wait
// described above, then ends this process with code 0. Returns only when the start failed.
Result<void> restart_into(const std::filesystem::path& program,
                          const std::vector<std::string>& args);

// In a process started by restart_into: waits (at most kRestartWaitMs) until the previous
// process has ended, then forgets the handle. Does nothing in any other process.
void wait_for_previous_process();

}  // namespace selka::platform::windows
