#include "platform/windows/package_installer.hpp"

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <memory>

#include <fmt/format.h>

#include "platform/windows/win32.hpp"
#include "updater/installer.hpp"

namespace selka::platform::windows {

namespace {

std::wstring folded(const std::filesystem::path& path) {
  std::wstring text = path.lexically_normal().wstring();
  while (text.size() > 1 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  for (wchar_t& c : text) c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
  return text;
}

// A file of our own for the installer, in the user's temporary folder: created new (never an
// existing file someone placed there), written, flushed.
Result<std::filesystem::path> write_setup_file(std::span<const std::uint8_t> package) {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return std::unexpected(last_error("GetTempPathW"));
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  const std::filesystem::path path =
      std::filesystem::path(folder) /
      (L"selka-rezi-setup-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
       std::to_wstring(static_cast<unsigned long long>(counter.QuadPart)) + L".exe");
  auto file = owned_handle(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return std::unexpected(last_error("CreateFileW(installer)"));
  std::size_t done = 0;
  while (done < package.size()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(package.size() - done, 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), package.data() + done, piece, &written, nullptr) || written == 0) {
      const Error error = last_error("WriteFile(installer)");
      file.reset();
      ::DeleteFileW(path.c_str());
      return std::unexpected(error);
    }
    done += written;
  }
  if (!::FlushFileBuffers(file.get())) {
    const Error error = last_error("FlushFileBuffers(installer)");
    file.reset();
    ::DeleteFileW(path.c_str());
    return std::unexpected(error);
  }
  return path;
}

Result<void> run_installer(const std::filesystem::path& setup,
                           const std::filesystem::path& folder) {
  // Held open for reading only while the installer runs: nobody can change the verified file
  // between the check and the run.
  const auto lock =
      owned_handle(::CreateFileW(setup.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!lock) return std::unexpected(last_error("CreateFileW(installer, read)"));
  std::wstring command = installer_command_line(setup, folder);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(setup.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return std::unexpected(last_error("CreateProcessW(installer)"));
  }
  const unique_handle process_handle(process.hProcess);
  const unique_handle thread_handle(process.hThread);
  const DWORD waited = ::WaitForSingleObject(process.hProcess, kInstallerTimeoutMs);
  if (waited != WAIT_OBJECT_0) {
    // Killing it could leave half a program; it is left to finish.
    return fail(
        fmt::format("the installer did not finish within {} minutes", kInstallerTimeoutMs / 60000));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.hProcess, &code)) {
    return std::unexpected(last_error("GetExitCodeProcess(installer)"));
  }
  return installer_outcome(code);
}

}  // namespace

std::wstring uninstall_key(std::string_view identifier) {
  return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
         to_wide(identifier).value_or(L"");
}

Result<std::optional<std::filesystem::path>> registered_install_folder(
    std::string_view identifier) {
  if (identifier.empty()) return std::optional<std::filesystem::path>{};
  const std::wstring key = uninstall_key(identifier);
  DWORD size = 0;
  LSTATUS status = ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"InstallLocation", RRF_RT_REG_SZ,
                                  nullptr, nullptr, &size);
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::filesystem::path>{};
  if (status != ERROR_SUCCESS) {
    return std::unexpected(
        win32_error("RegGetValueW(InstallLocation)", static_cast<DWORD>(status)));
  }
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  status = ::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"InstallLocation", RRF_RT_REG_SZ,
                          nullptr, value.data(), &size);
  if (status != ERROR_SUCCESS) {
    return std::unexpected(
        win32_error("RegGetValueW(InstallLocation)", static_cast<DWORD>(status)));
  }
  value.resize(wcsnlen(value.c_str(), value.size()));
  if (value.empty()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(std::filesystem::path(value));
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return !a.empty() && !b.empty() && folded(a) == folded(b);
}

bool looks_like_windows_program(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
  const std::size_t pe =
      static_cast<std::size_t>(bytes[0x3c]) | static_cast<std::size_t>(bytes[0x3d]) << 8 |
      static_cast<std::size_t>(bytes[0x3e]) << 16 | static_cast<std::size_t>(bytes[0x3f]) << 24;
  return pe <= bytes.size() - 4 && bytes[pe] == 'P' && bytes[pe + 1] == 'E' && bytes[pe + 2] == 0 &&
         bytes[pe + 3] == 0;
}

std::wstring installer_command_line(const std::filesystem::path& setup,
                                    const std::filesystem::path& folder) {
  std::wstring dir = folder.lexically_normal().wstring();
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return L"\"" + setup.wstring() + L"\" /S /D=" + dir;
}

Result<void> installer_outcome(DWORD exit_code) {
  switch (exit_code) {
    case 0:
      return {};
    case 1:
      return fail("the installer was cancelled; the installed version stays in place");
    case 2:
      return fail(
          "the installer could not install the update; the installed version stays in place");
    default:
      return fail(fmt::format(
          "the installer failed (exit code {}); the installed version stays in place", exit_code));
  }
}

std::filesystem::path moved_aside_path(const std::filesystem::path& executable) {
  std::filesystem::path out = executable;
  out += L".old";
  return out;
}

}  // namespace selka::platform::windows

namespace selka::updater {

using namespace selka::platform::windows;

std::string package_manager_message(const std::filesystem::path& executable) {
  return fmt::format(
      "This copy of Selka Rezi ({}) was not installed by its installer and cannot update "
      "itself. Install it with the Selka Rezi installer to receive updates.",
      to_utf8(executable.wstring()).value_or("?"));
}

Result<void> check_installable(const InstallTarget& target) {
  auto folder = registered_install_folder(target.identifier);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder || !same_folder(**folder, target.executable.parent_path())) {
    return fail(package_manager_message(target.executable));
  }
  return {};
}

Result<void> install_package(const InstallTarget& target, std::span<const std::uint8_t> package) {
  if (!looks_like_windows_program(package)) {
    return fail("the update package is not a Windows program");
  }
  if (auto ok = check_installable(target); !ok) return ok;
  auto setup = write_setup_file(package);
  if (!setup) return std::unexpected(setup.error());
  auto ran = run_installer(*setup, target.executable.parent_path());
  ::DeleteFileW(setup->c_str());
  return ran;
}

void remove_stale_install_files(const std::filesystem::path& executable) {
  if (executable.empty()) return;
  // Still in use while the previous process ends; the next start removes it then.
  ::DeleteFileW(moved_aside_path(executable).c_str());
}

}  // namespace selka::updater
