#include "capture/screencast_consent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>

namespace selka::capture {

namespace {

constexpr std::size_t kMaxTokenLength = 512;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

bool plausible_restore_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenLength) return false;
  for (const char c : token) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

std::optional<std::string> RestoreTokenStore::load() const {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (!plausible_restore_token(token)) return std::nullopt;
  return token;
}

Result<void> RestoreTokenStore::save(std::string_view token) const {
  if (!plausible_restore_token(token)) {
    return fail("the desktop portal answered a restore token that cannot be stored");
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) {
    return fail(fmt::format("cannot create {}: {}", file_.parent_path().string(), ec.message()));
  }
  // Written beside the target and renamed over it. Created 0600 from the start, so the token is
  // never readable by others, not even for a moment.
  const std::filesystem::path temp = file_.string() + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot write {}: {}", temp.string(), errno_text(errno)));
  std::string content(token);
  content.push_back('\n');
  const char* p = content.data();
  std::size_t left = content.size();
  int error = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fchmod(fd, 0600) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), file_.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write {}: {}", file_.string(), errno_text(error)));
  }
  return {};
}

Result<void> RestoreTokenStore::clear() const {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot remove {}: {}", file_.string(), errno_text(errno)));
  }
  return {};
}

StartOutcome start_with_stored_consent(
    const RestoreTokenStore& store,
    const std::function<StartOutcome(const std::optional<std::string>& token)>& start) {
  const std::optional<std::string> stored = store.load();
  StartOutcome outcome = start(stored);
  if (outcome.kind == StartOutcome::Kind::Failed && stored) {
    // A token the portal no longer accepts must not block every later start: forget it and ask
    // once. (A portal that merely ignores a stale token asks by itself and ends up Granted.)
    (void)store.clear();
    outcome = start(std::nullopt);
  }
  if (outcome.kind == StartOutcome::Kind::Granted) {
    // Each token restores one start; without a fresh one the next start has to ask anyway.
    auto kept = outcome.restore_token && plausible_restore_token(*outcome.restore_token)
                    ? store.save(*outcome.restore_token)
                    : store.clear();
    if (!kept) outcome.store_error = kept.error().message;
  }
  return outcome;
}

}  // namespace selka::capture
