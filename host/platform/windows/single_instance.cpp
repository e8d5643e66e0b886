#include "platform/windows/single_instance.hpp"

#include "platform/windows/restart.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace selka::platform::windows {

namespace {

constexpr DWORD kTimeoutMs = 5000;

// The calling process's user SID as text (S-1-5-21-...), and as the binary SID.
struct UserSid {
  std::vector<std::uint8_t> token_user;  // TOKEN_USER and the SID it points into
  std::wstring text;
  PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid; }
};

Result<UserSid> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return std::unexpected(last_error("OpenProcessToken"));
  }
  const unique_handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  UserSid out;
  out.token_user.resize(size);
  if (size == 0 ||
      !::GetTokenInformation(token.get(), TokenUser, out.token_user.data(), size, &size)) {
    return std::unexpected(last_error("GetTokenInformation(TokenUser)"));
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(out.sid(), &text)) {
    return std::unexpected(last_error("ConvertSidToStringSidW"));
  }
  const std::unique_ptr<void, LocalFreer> owner(text);
  out.text = text;
  return out;
}

// Owner and only entry of the access list: the user; the list is protected from inheritance.
Result<std::unique_ptr<void, LocalFreer>> user_only_descriptor(const std::wstring& sid) {
  const std::wstring sddl = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return std::unexpected(last_error("ConvertStringSecurityDescriptorToSecurityDescriptorW"));
  }
  return std::unique_ptr<void, LocalFreer>(descriptor);
}

struct IoResult {
  DWORD error = ERROR_SUCCESS;  // WAIT_TIMEOUT when it did not finish in time
  DWORD bytes = 0;
};

// Waits for an overlapped operation on `handle`; gives up (cancelling it) after kTimeoutMs.
IoResult finish(HANDLE handle, OVERLAPPED& overlapped, BOOL started) {
  if (!started) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return {error, 0};
  }
  if (::WaitForSingleObject(overlapped.hEvent, kTimeoutMs) != WAIT_OBJECT_0) {
    ::CancelIoEx(handle, &overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(handle, &overlapped, &ignored, TRUE);
    return {WAIT_TIMEOUT, 0};
  }
  IoResult out;
  if (!::GetOverlappedResult(handle, &overlapped, &out.bytes, FALSE)) out.error = ::GetLastError();
  return out;
}

Error io_error(std::string_view call, DWORD error) {
  if (error == WAIT_TIMEOUT) {
    return Error{fmt::format("{} did not finish within {} ms", call, kTimeoutMs)};
  }
  return win32_error(call, error);
}

Result<unique_handle> make_event() {
  auto event = owned_handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return std::unexpected(last_error("CreateEventW"));
  return event;
}

Result<void> write_message(HANDLE pipe, std::string_view data) {
  auto event = make_event();
  if (!event) return std::unexpected(event.error());
  OVERLAPPED overlapped{};
  overlapped.hEvent = event->get();
  const BOOL started =
      ::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped);
  const IoResult written = finish(pipe, overlapped, started);
  if (written.error != ERROR_SUCCESS)
    return std::unexpected(io_error("WriteFile(pipe)", written.error));
  if (written.bytes != data.size()) return fail("the pipe took only part of the message");
  return {};
}

// One whole message of at most `limit` bytes; a longer one is an error.
Result<std::string> read_message(HANDLE pipe, std::size_t limit) {
  auto event = make_event();
  if (!event) return std::unexpected(event.error());
  std::string out;
  std::vector<char> buffer(4096);
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event->get();
    ::ResetEvent(event->get());
    const BOOL started =
        ::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped);
    const IoResult read = finish(pipe, overlapped, started);
    // ERROR_MORE_DATA: the part that fit has arrived, and the rest of the message follows.
    if (read.error != ERROR_SUCCESS && read.error != ERROR_MORE_DATA) {
      return std::unexpected(io_error("ReadFile(pipe)", read.error));
    }
    out.append(buffer.data(), read.bytes);
    if (out.size() > limit) return fail("handover too large");
    if (read.error == ERROR_SUCCESS) return out;
  }
}

// The pipe's owner must be this user: a pipe of that name made by another user must not receive
// this start's arguments (a deep link can carry a sign-in code).
Result<void> check_owner(HANDLE pipe, PSID user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
  const std::unique_ptr<void, LocalFreer> held(descriptor);
  if (status != ERROR_SUCCESS) return std::unexpected(win32_error("GetSecurityInfo(pipe)", status));
  if (owner == nullptr || !::EqualSid(owner, user)) {
    return fail("the single-instance pipe belongs to another user; not handing over");
  }
  return {};
}

// Sends `self` to the running instance. False when there is none (it may have just exited).
Result<bool> hand_over(const std::wstring& name, const Handover& self, PSID user) {
  const std::string message = encode_handover(self);
  if (message.size() > kMaxHandoverBytes) return fail("handover too large");
  // The running instance may be between two connections; its next pipe follows at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto pipe = owned_handle(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    if (!pipe) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return false;
      if (error != ERROR_PIPE_BUSY) return std::unexpected(win32_error("CreateFileW(pipe)", error));
      ::WaitNamedPipeW(name.c_str(), 200);
      continue;
    }
    if (auto owned = check_owner(pipe.get(), user); !owned) return std::unexpected(owned.error());
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!::SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr)) {
      return std::unexpected(last_error("SetNamedPipeHandleState"));
    }
    if (auto sent = write_message(pipe.get(), message); !sent) return std::unexpected(sent.error());
    auto ack = read_message(pipe.get(), 16);
    if (!ack || *ack != "ok") return fail("the running instance did not acknowledge the handover");
    return true;
  }
  return fail("the running instance stayed busy");
}

}  // namespace

Result<std::wstring> instance_pipe_name(std::string_view identifier) {
  auto wide = to_wide(identifier);
  if (!wide) return std::unexpected(wide.error());
  if (wide->empty() || wide->find(L'\\') != std::wstring::npos) {
    return fail(fmt::format("invalid application identifier \"{}\"", identifier));
  }
  auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
    return std::unexpected(last_error("ProcessIdToSessionId"));
  }
  return L"\\\\.\\pipe\\" + *wide + L"." + user->text + L"." + std::to_wstring(session);
}

Result<void> SingleInstance::listen(bool first) {
  auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  auto descriptor = user_only_descriptor(user->text);
  if (!descriptor) return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  // The first instance of the name is what makes this process the primary one; the later ones
  // are created before the previous is closed, so the name is never free while it runs.
  const DWORD open_mode =
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  auto pipe = owned_handle(::CreateNamedPipeW(
      name_.c_str(), open_mode,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 4096, static_cast<DWORD>(kMaxHandoverBytes), 0, &attributes));
  if (!pipe) return std::unexpected(last_error("CreateNamedPipeW"));
  if (!connected_) {
    auto event = make_event();
    if (!event) return std::unexpected(event.error());
    connected_ = std::move(*event);
  }
  ::ResetEvent(connected_.get());
  overlapped_ = OVERLAPPED{};
  overlapped_.hEvent = connected_.get();
  if (!::ConnectNamedPipe(pipe.get(), &overlapped_)) {
    const DWORD error = ::GetLastError();
    // A peer that connected between the two calls is already there.
    if (error == ERROR_PIPE_CONNECTED) {
      ::SetEvent(connected_.get());
    } else if (error != ERROR_IO_PENDING) {
      return std::unexpected(win32_error("ConnectNamedPipe", error));
    }
  }
  pipe_ = std::move(pipe);
  return {};
}

Result<SingleInstance::Role> SingleInstance::acquire(std::string_view identifier,
                                                     const Handover& self, SingleInstance& out) {
  // A restart's new process: the previous one still holds the guard until it has ended.
  wait_for_previous_process();
  auto name = instance_pipe_name(identifier);
  if (!name) return std::unexpected(name.error());
  auto user = current_user_sid();
  if (!user) return std::unexpected(user.error());
  auto descriptor = user_only_descriptor(user->text);
  if (!descriptor) return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  // The role is decided by a mutex in the session's own namespace ("Local\"), which lives as long
  // as a handle to it is open: the running instance keeps one. The pipe's first-instance flag
  // would decide it as well on Windows, but Wine does not enforce that flag.
  auto wide_id = to_wide(identifier);
  if (!wide_id) return std::unexpected(wide_id.error());
  const std::wstring mutex_name = L"Local\\" + *wide_id + L"." + user->text;
  out.name_ = *name;
  // A running instance that exits between the two steps (or has not made its pipe yet) is waited
  // for, as long as the Linux guard waits.
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto mutex = owned_handle(::CreateMutexW(&attributes, FALSE, mutex_name.c_str()));
    const DWORD error = ::GetLastError();
    if (!mutex) return std::unexpected(win32_error("CreateMutexW", error));
    if (error != ERROR_ALREADY_EXISTS) {
      out.mutex_ = std::move(mutex);
      if (auto listening = out.listen(true); !listening) {
        return fail(
            "could not make the single-instance pipe (does another process hold its "
            "name?): " +
            listening.error().message);
      }
      return Role::Primary;
    }
    // This handle must not keep the mutex alive for the next start once the running one exits.
    mutex.reset();
    auto handed = hand_over(*name, self, user->sid());
    if (!handed) return std::unexpected(handed.error());
    if (*handed) return Role::Secondary;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail("could not become the running instance nor reach it");
}

Result<Handover> SingleInstance::accept_one() {
  if (!pipe_) return fail("not the running instance");
  DWORD ignored = 0;
  if (::WaitForSingleObject(connected_.get(), 0) != WAIT_OBJECT_0) {
    return fail("no later start is waiting");
  }
  if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, FALSE) &&
      ::GetLastError() != ERROR_PIPE_CONNECTED) {
    const Error error = last_error("ConnectNamedPipe");
    auto again = listen(false);
    return std::unexpected(again ? error : again.error());
  }
  // The connected instance is served here; a fresh one takes the name's place first.
  unique_handle peer = std::move(pipe_);
  if (auto again = listen(false); !again) return std::unexpected(again.error());
  auto text = read_message(peer.get(), kMaxHandoverBytes);
  if (!text) return std::unexpected(text.error());
  auto handover = decode_handover(*text);
  if (!handover) return handover;
  if (auto acked = write_message(peer.get(), "ok"); !acked) return std::unexpected(acked.error());
  ::FlushFileBuffers(peer.get());
  ::DisconnectNamedPipe(peer.get());
  return handover;
}

}  // namespace selka::platform::windows
