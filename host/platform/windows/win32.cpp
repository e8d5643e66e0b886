#include "platform/windows/win32.hpp"

#include <climits>

#include <fmt/format.h>

namespace selka::platform::windows {

namespace {

// FormatMessageW's text for `code`, from the system or from `module`'s message table, without the
// line break it ends with; empty when there is none.
std::string message_text(DWORD code, HMODULE module) {
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
      (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  const DWORD length =
      ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const std::unique_ptr<void, LocalFreer> owner(buffer);
  if (length == 0) return {};
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.remove_suffix(1);
  }
  return to_utf8(text).value_or(std::string());
}

}  // namespace

Result<std::wstring> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail("text too long for Windows");
  const int size = static_cast<int>(text.size());
  const int needed =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (needed <= 0) return std::unexpected(last_error("MultiByteToWideChar"));
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), needed) !=
      needed) {
    return std::unexpected(last_error("MultiByteToWideChar"));
  }
  return out;
}

Result<std::string> to_utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return fail("text too long for Windows");
  const int size = static_cast<int>(text.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size,
                                           nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::unexpected(last_error("WideCharToMultiByte"));
  std::string out(static_cast<std::size_t>(needed), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), needed,
                            nullptr, nullptr) != needed) {
    return std::unexpected(last_error("WideCharToMultiByte"));
  }
  return out;
}

std::string system_message(DWORD code) {
  std::string text = message_text(code, nullptr);
  return text.empty() ? std::string("unknown error") : text;
}

Error win32_error(std::string_view call, DWORD code) {
  return Error{fmt::format("{} failed: {} (error {})", call, system_message(code), code)};
}

Error last_error(std::string_view call) { return win32_error(call, ::GetLastError()); }

Error hresult_error(std::string_view call, HRESULT hr) {
  return Error{fmt::format("{} failed: {} (HRESULT 0x{:08X})", call,
                           system_message(static_cast<DWORD>(hr)), static_cast<DWORD>(hr))};
}

Error ntstatus_error(std::string_view call, LONG status) {
  // NTSTATUS texts live in ntdll's message table, not the system's.
  std::string text = message_text(static_cast<DWORD>(status), ::GetModuleHandleW(L"ntdll.dll"));
  if (text.empty()) text = "unknown status";
  return Error{
      fmt::format("{} failed: {} (NTSTATUS 0x{:08X})", call, text, static_cast<DWORD>(status))};
}

}  // namespace selka::platform::windows
