#include "updater/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>

#include "core/stale_temp_files.hpp"

namespace selka::updater {

namespace {

bool owned_by_dpkg(const InstallTarget& target) {
  std::ifstream list(target.dpkg_info_dir / (target.package_name + ".list"));
  if (!list) list.open(target.dpkg_info_dir / (target.package_name + ":amd64.list"));
  std::string line;
  const std::string exe = target.executable.lexically_normal().string();
  while (std::getline(list, line)) {
    if (line == exe) return true;
  }
  return false;
}

// A release that is not a Linux program would leave the user with an executable that cannot
// start; refuse it before touching the installed one.
bool looks_like_elf(std::span<const std::uint8_t> bytes) {
  return bytes.size() > 4 && bytes[0] == 0x7f && bytes[1] == 'E' && bytes[2] == 'L' &&
         bytes[3] == 'F';
}

bool is_permission_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::string package_manager_message(const std::filesystem::path& executable) {
  return fmt::format(
      "This copy of Selka Rezi ({}) is managed by the system's package manager and cannot update "
      "itself. Update it through your package manager (for example: sudo apt upgrade).",
      executable.string());
}

Result<void> check_installable(const InstallTarget& target) {
  if (owned_by_dpkg(target)) return fail(package_manager_message(target.executable));
  const auto dir = target.executable.parent_path();
  if (::access(dir.c_str(), W_OK) != 0) {
    if (is_permission_error(errno)) return fail(package_manager_message(target.executable));
    return fail(
        fmt::format("cannot install the update into {}: {}", dir.string(), std::strerror(errno)));
  }
  return {};
}

void remove_stale_install_files(const std::filesystem::path& executable) {
  if (executable.empty()) return;
  remove_stale_temp_files(executable.parent_path(),
                          "." + executable.filename().string() + ".update-");
}

Result<void> install_package(const InstallTarget& target, std::span<const std::uint8_t> package) {
  if (!looks_like_elf(package)) return fail("the update package is not a Linux program");
  return install_executable(target, package);
}

Result<void> install_executable(const InstallTarget& target,
                                std::span<const std::uint8_t> program) {
  if (auto ok = check_installable(target); !ok) return ok;
  const auto dir = target.executable.parent_path();
  struct stat old {};
  mode_t mode = 0755;
  if (::stat(target.executable.c_str(), &old) == 0) mode = old.st_mode & 07777;

  std::string temp =
      (dir / ("." + target.executable.filename().string() + ".update-XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    if (is_permission_error(errno)) return fail(package_manager_message(target.executable));
    return fail(fmt::format("cannot create the new program file in {}: {}", dir.string(),
                            std::strerror(errno)));
  }
  auto abandon = [&](std::string what) -> Result<void> {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("{}: {}", what, std::strerror(err)));
  };

  std::size_t done = 0;
  while (done < program.size()) {
    auto n = ::write(fd.get(), program.data() + done, program.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("cannot write the new program file");
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return abandon("cannot make the new program executable");
  if (::fsync(fd.get()) != 0) return abandon("cannot flush the new program file");
  if (::close(fd.release()) != 0) return abandon("cannot close the new program file");
  if (::rename(temp.c_str(), target.executable.c_str()) != 0) {
    return abandon("cannot replace the program");
  }
  // The rename itself must reach the disk, or a crash could bring the old name back.
  Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() >= 0) ::fsync(dirfd.get());
  return {};
}

}  // namespace selka::updater
