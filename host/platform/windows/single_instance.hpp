#pragma once
// One process per user, session and identifier. The first process holds a mutex in the session's
// namespace and creates a named pipe whose name holds the identifier, the user's SID and the
// session number; both admit that user alone. A later process of the same user and session
// connects, checks that the pipe belongs to its own user, sends its argument list and working
// directory (core/handover.hpp) and exits.

#include <windows.h>

#include <string>
#include <string_view>

#include "core/handover.hpp"
#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

// \\.\pipe\<identifier>.<SID>.<session>, for the calling process's user and session.
Result<std::wstring> instance_pipe_name(std::string_view identifier);

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Creates the pipe, or, when this user's running instance holds it, hands `self` over to it.
  // Answers Secondary once the running instance has acknowledged the handover.
  static Result<Role> acquire(std::string_view identifier, const Handover& self,
                              SingleInstance& out);

  SingleInstance() = default;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Primary only: an event that is signalled while a later start is waiting to hand over. (The
  // shared InstanceGuard offers a descriptor for the GTK main loop; the Windows loop waits on
  // this handle instead.)
  HANDLE wait_handle() const { return connected_.get(); }

  // Primary only: takes the waiting start's handover, answers it, and listens again.
  Result<Handover> accept_one();

 private:
  // Creates the next pipe instance and starts waiting for a peer on it. With `first`, only the
  // name's first instance will do.
  Result<void> listen(bool first);

  unique_handle mutex_;  // held while this is the running instance
  std::wstring name_;
  unique_handle pipe_;
  unique_handle connected_;  // manual-reset event of the pending connection
  OVERLAPPED overlapped_{};
};

}  // namespace selka::platform::windows
