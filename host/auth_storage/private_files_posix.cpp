#include "auth_storage/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace selka {

namespace {

std::string os_message(int error) { return std::generic_category().message(error); }

}  // namespace

// Mode 0700: the folder holds the session file, and nobody else needs to list it.
Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return fail(
            fmt::format("could not create the folder {}: {}", dir.string(), os_message(ENOTDIR)));
      }
      break;
    }
    if (errno != ENOENT) {
      return fail(
          fmt::format("could not create the folder {}: {}", dir.string(), os_message(errno)));
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(
          fmt::format("could not create the folder {}: {}", it->string(), os_message(errno)));
    }
  }
  return {};
}

Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view text) {
  const auto dir = path.parent_path();
  std::string temp = (dir / fmt::format(".{}.XXXXXX", path.filename().string())).string();
  auto failure = [&](int error) {
    return fail(fmt::format("could not write {}: {}", path.string(), os_message(error)));
  };
  // mkostemp creates the file with mode 0600.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return failure(errno);
  auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failure(error);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return failure(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return failure(error);
  }
  // Makes the rename itself durable. The new content is already in place and visible, so a
  // failure here does not make the command fail.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace selka
