// The Windows data folder of auth_storage/app_data_dir.hpp: <RoamingAppData>\<identifier>, the
// folder Windows keeps for per-user application data that follows the user between machines.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include <fmt/format.h>

#include "auth_storage/app_data_dir.hpp"
#include "platform/windows/win32.hpp"

namespace selka {

namespace {

struct CoTaskMemFreer {
  void operator()(wchar_t* memory) const { ::CoTaskMemFree(memory); }
};

// The identifier names one folder: nothing that would climb out of the data folder, collapse
// into it, or that Windows refuses in a file name.
bool valid_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') {
    return false;
  }
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  if (!valid_folder_name(identifier)) {
    return fail(fmt::format("invalid application identifier \"{}\"", identifier));
  }
  wchar_t* raw = nullptr;
  // KF_FLAG_CREATE: a fresh profile may not have the folder yet.
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &raw);
  const std::unique_ptr<wchar_t, CoTaskMemFreer> folder(raw);
  if (FAILED(hr)) {
    return fail(
        "could not find the application data folder: " +
        platform::windows::hresult_error("SHGetKnownFolderPath(RoamingAppData)", hr).message);
  }
  auto name = platform::windows::to_wide(identifier);
  if (!name) return std::unexpected(name.error());
  return std::filesystem::path(folder.get()) / *name;
}

}  // namespace selka
