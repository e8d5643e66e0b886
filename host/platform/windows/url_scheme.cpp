#include "platform/windows/url_scheme.hpp"

#include <cctype>

#include <fmt/format.h>

#include "platform/windows/win32.hpp"

namespace selka::platform {

namespace windows {

namespace {

Result<unique_hkey> create_key(HKEY parent, const std::wstring& path) {
  HKEY key = nullptr;
  const LSTATUS status =
      ::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    return std::unexpected(win32_error("RegCreateKeyExW", static_cast<DWORD>(status)));
  }
  return unique_hkey(key);
}

// Sets the string value `name` (empty for the key's default value).
Result<void> set_string(HKEY key, const wchar_t* name, const std::wstring& value) {
  const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const LSTATUS status =
      ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
  if (status != ERROR_SUCCESS) {
    return std::unexpected(win32_error("RegSetValueExW", static_cast<DWORD>(status)));
  }
  return {};
}

// A scheme is a letter followed by letters, digits, "+", "-" or "."; anything else could name
// another registry key.
bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::wstring scheme_open_command(const std::filesystem::path& exe) {
  return L"\"" + exe.wstring() + L"\" \"%1\"";
}

}  // namespace windows

Result<void> register_url_scheme_for_user(std::string_view /*identifier*/,
                                          std::string_view product_name, std::string_view scheme,
                                          const std::filesystem::path& exe) {
  using namespace windows;
  if (!valid_scheme(scheme)) return fail(fmt::format("invalid URL scheme \"{}\"", scheme));
  auto wide_scheme = to_wide(scheme);
  if (!wide_scheme) return std::unexpected(wide_scheme.error());
  auto description = to_wide(fmt::format("URL:{}", product_name));
  if (!description) return std::unexpected(description.error());
  const std::wstring base = L"Software\\Classes\\" + *wide_scheme;
  auto scheme_key = create_key(HKEY_CURRENT_USER, base);
  if (!scheme_key) return std::unexpected(scheme_key.error());
  if (auto r = set_string(scheme_key->get(), nullptr, *description); !r) return r;
  // Its presence, with an empty value, is what marks the key as a URL protocol.
  if (auto r = set_string(scheme_key->get(), L"URL Protocol", L""); !r) return r;
  auto command_key = create_key(HKEY_CURRENT_USER, base + L"\\shell\\open\\command");
  if (!command_key) return std::unexpected(command_key.error());
  return set_string(command_key->get(), nullptr, scheme_open_command(exe));
}

}  // namespace selka::platform
