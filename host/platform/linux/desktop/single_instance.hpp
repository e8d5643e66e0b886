#pragma once
// One process per user and identifier. The first process holds an flock()ed lock file and
// listens on a Unix socket beside it in $XDG_RUNTIME_DIR; a later process sends its argument
// list and working directory over that socket and exits 0. Both are passed on as bytes: they
// need not be UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/handover.hpp"
#include "platform/single_instance.hpp"

namespace selka::platform {

class SingleInstance final : public InstanceGuard {
 public:
  enum class Role { Primary, Secondary };

  // Takes the lock, or, when another process holds it, hands `self` over to that process.
  // Answers Secondary once the first process has acknowledged the handover.
  static Result<Role> acquire(const std::string& identifier, const Handover& self,
                              SingleInstance& out);

  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance() override;

  // Primary only: the socket to watch for handovers (readable = a peer is waiting).
  int listen_fd() const override { return listen_fd_; }
  // Primary only: accepts one waiting peer and reads its handover. Peers of another user are
  // refused.
  Result<Handover> accept_one() const override;

  static std::string runtime_dir();

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;
};

}  // namespace selka::platform
