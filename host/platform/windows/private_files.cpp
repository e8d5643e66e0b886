// The session file's writes on Windows (auth_storage/private_files.hpp). Folders are made with
// the access list they inherit: below the user's profile that already admits only the user, the
// system and administrators.
#include <windows.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "auth_storage/private_files.hpp"
#include "auth_storage/random_source.hpp"
#include "platform/windows/win32.hpp"

namespace selka {

namespace {

using platform::windows::last_error;
using platform::windows::owned_handle;
using platform::windows::win32_error;

Error write_error(const std::filesystem::path& path, const Error& cause) {
  return Error{fmt::format("could not write {}: {}", path.string(), cause.message)};
}

// Six random letters and digits, as mkostemp's XXXXXX.
Result<std::wstring> random_suffix() {
  constexpr std::wstring_view kChars =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> bytes{};
  if (auto drawn = os_random_bytes(bytes); !drawn) return std::unexpected(drawn.error());
  std::wstring out;
  for (const auto b : bytes) out += kChars[b % kChars.size()];
  return out;
}

}  // namespace

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return fail(fmt::format("could not create the folder {}: {} is not a folder", dir.string(),
                                p.string()));
      }
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return fail(fmt::format("could not create the folder {}: {}", dir.string(),
                              win32_error("GetFileAttributesW", error).message));
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!::CreateDirectoryW(it->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail(fmt::format("could not create the folder {}: {}", it->string(),
                              last_error("CreateDirectoryW").message));
    }
  }
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view text) {
  const auto dir = path.parent_path();
  std::filesystem::path temp;
  platform::windows::unique_handle file;
  // CREATE_NEW never opens an existing file; a name already taken gets another suffix.
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return std::unexpected(write_error(path, suffix.error()));
    temp = dir / (L"." + path.filename().wstring() + L"." + *suffix);
    file = owned_handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) {
      return std::unexpected(write_error(path, last_error("CreateFileW")));
    }
  }
  if (!file) return fail(fmt::format("could not write {}: no free temporary name", path.string()));
  auto abandon = [&](const Error& cause) {
    file.reset();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(write_error(path, cause));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const auto piece = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file.get(), text.data() + done, piece, &written, nullptr)) {
      return abandon(last_error("WriteFile"));
    }
    if (written == 0) return abandon(Error{"WriteFile wrote nothing"});
    done += written;
  }
  if (!::FlushFileBuffers(file.get())) return abandon(last_error("FlushFileBuffers"));
  file.reset();
  // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
  if (!::MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const Error cause = last_error("MoveFileExW");
    ::DeleteFileW(temp.c_str());
    return std::unexpected(write_error(path, cause));
  }
  return {};
}

}  // namespace selka
