#pragma once
// The Windows update package is the program's installer (NSIS). Installing an update writes it
// to a file of its own, runs it without questions (/S) into the folder of the running copy, and
// waits for it; the installer moves the running program aside (a running program can be
// renamed but not overwritten) and puts the new one in its place. Only a copy that its
// installer registered is updated: another copy, such as a build folder, would be left as it is
// while the update went elsewhere.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace selka::platform::windows {

// HKCU\<this>: where the installer registers the installed copy (InstallLocation, its
// uninstaller, its version), under the application identifier.
std::wstring uninstall_key(std::string_view identifier);

// The installed copy's folder as the installer registered it; nullopt when none is.
Result<std::optional<std::filesystem::path>> registered_install_folder(std::string_view identifier);

// Whether two folder paths name the same folder: Windows paths ignore case, and a trailing
// separator or a "." step changes nothing.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// A Windows program image: "MZ", and at the offset it names, the "PE\0\0" signature.
bool looks_like_windows_program(std::span<const std::uint8_t> bytes);

// The installer's command line: silent, into `folder`. NSIS reads /D= only as the last
// argument and unquoted, up to the end of the line, so a folder with spaces stays whole.
std::wstring installer_command_line(const std::filesystem::path& setup,
                                    const std::filesystem::path& folder);

// The installer's exit code as a result: 0 installed; 1 cancelled; 2 aborted by an error.
Result<void> installer_outcome(DWORD exit_code);

// Where the installer moves the running program before it writes the new one.
std::filesystem::path moved_aside_path(const std::filesystem::path& executable);

// How long an installation may take before the update is reported as failed.
inline constexpr DWORD kInstallerTimeoutMs = 5 * 60 * 1000;

}  // namespace selka::platform::windows
