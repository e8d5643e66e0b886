#include "platform/windows/shell_opener.hpp"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>

#include "core/url_rules.hpp"
#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

Result<void> ShellOpener::open(std::string_view url) {
  // Checked here as well: ShellExecuteW would as readily start a program or open a file.
  auto checked = checked_opener_url(url);
  if (!checked) return std::unexpected(checked.error());
  auto wide = to_wide(*checked);
  if (!wide) return std::unexpected(wide.error());
  // Values above 32 mean success; the rest are SE_ERR_* codes, most of them Win32 error codes.
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return {};
  // The system's text stays in the log, and the page gets a plain answer, as on Linux.
  std::fprintf(stderr, "[opener] could not open %s: %s\n", url_for_log(url).c_str(),
               win32_error("ShellExecuteW", static_cast<DWORD>(result)).message.c_str());
  return fail("no application could open the link");
}

}  // namespace selka::platform::windows
