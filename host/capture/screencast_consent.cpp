#include "capture/screencast_consent.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>

#include "capture/private_file.hpp"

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
  std::string content(token);
  content.push_back('\n');
  return replace_private_file(file_, content);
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
