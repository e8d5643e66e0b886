#pragma once
// The Win32 edge shared by the Windows platform layer: owners for handles, the one place where
// UTF-8 and UTF-16 are converted, and errors that name the failing call with the system's text.

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace selka::platform::windows {

// Closes a kernel handle. INVALID_HANDLE_VALUE never reaches an owner (see owned_handle).
struct HandleCloser {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using unique_handle = std::unique_ptr<void, HandleCloser>;

// An owner for a handle from a call that reports failure as INVALID_HANDLE_VALUE or null.
inline unique_handle owned_handle(HANDLE handle) {
  return unique_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

struct RegistryKeyCloser {
  void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using unique_hkey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegistryKeyCloser>;

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// UTF-8 to UTF-16 and back. Ill-formed input is an error, never replaced silently: a path or
// name that changed on the way would name something else.
Result<std::wstring> to_wide(std::string_view text);
Result<std::string> to_utf8(std::wstring_view text);

// The system's text for an error code of GetLastError or an HRESULT.
std::string system_message(DWORD code);

// "<call> failed: <text> (<code>)" for GetLastError codes, HRESULTs and NTSTATUS values.
Error win32_error(std::string_view call, DWORD code);
Error last_error(std::string_view call);  // win32_error with GetLastError()
Error hresult_error(std::string_view call, HRESULT hr);
Error ntstatus_error(std::string_view call, LONG status);

}  // namespace selka::platform::windows
