#include "platform/linux/desktop/single_instance.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace selka::platform {

namespace {

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

Result<int> make_socket_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return fail("single-instance socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno_text("single-instance socket"));
  return fd;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_until_eof(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() <= limit) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> hand_over(const std::string& socket_path, const Handover& self) {
  const std::string msg = encode_handover(self);
  // The first process may hold the lock but not be listening yet; give it a moment.
  for (int attempt = 0; attempt < 50; ++attempt) {
    sockaddr_un addr{};
    auto fd = make_socket_address(socket_path, addr);
    if (!fd) return std::unexpected(fd.error());
    if (::connect(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      set_timeouts(*fd, 5);
      bool ok = write_all(*fd, msg) && ::shutdown(*fd, SHUT_WR) == 0;
      std::string ack = ok ? read_until_eof(*fd, 16) : std::string();
      ::close(*fd);
      if (ack.starts_with("ok")) return {};
      return fail("the running instance did not acknowledge the handover");
    }
    ::close(*fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(errno_text("cannot reach the running instance"));
}

}  // namespace

std::string SingleInstance::runtime_dir() {
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d && *d == '/') return d;
  // Without a runtime dir, fall back to a private folder in /tmp that we own.
  auto dir = fmt::format("/tmp/selka-{}", ::getuid());
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

Result<SingleInstance::Role> SingleInstance::acquire(const std::string& identifier,
                                                     const Handover& self, SingleInstance& out) {
  const auto dir = runtime_dir();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(errno_text("runtime directory " + dir));
  if (st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return fail("runtime directory " + dir + " is not private to this user");
  }
  const auto lock_path = fmt::format("{}/{}.lock", dir, identifier);
  const auto socket_path = fmt::format("{}/{}.sock", dir, identifier);

  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(errno_text("single-instance lock " + lock_path));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd);
    if (errno != EWOULDBLOCK) return fail(errno_text("single-instance lock"));
    auto handed = hand_over(socket_path, self);
    if (!handed) return std::unexpected(handed.error());
    return Role::Secondary;
  }

  // We hold the lock, so any socket file left behind is stale.
  ::unlink(socket_path.c_str());
  sockaddr_un addr{};
  auto fd = make_socket_address(socket_path, addr);
  if (!fd) {
    ::close(lock_fd);
    return std::unexpected(fd.error());
  }
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(*fd, 8) != 0) {
    auto err = errno_text("single-instance socket " + socket_path);
    ::close(*fd);
    ::close(lock_fd);
    return fail(err);
  }
  ::chmod(socket_path.c_str(), 0600);
  out.lock_fd_ = lock_fd;
  out.listen_fd_ = *fd;
  out.socket_path_ = socket_path;
  return Role::Primary;
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<Handover> SingleInstance::accept_one() const {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return fail(errno_text("accept"));
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(fd);
    return fail("refused a handover from another user");
  }
  set_timeouts(fd, 2);
  auto text = read_until_eof(fd, kMaxHandoverBytes);
  // Cut off at the limit, the message could still end in a NUL and pass for a shorter one.
  auto h = text.size() > kMaxHandoverBytes ? fail("handover too large") : decode_handover(text);
  if (!h) {
    ::close(fd);
    return h;
  }
  write_all(fd, "ok\n");
  ::close(fd);
  return h;
}

}  // namespace selka::platform
