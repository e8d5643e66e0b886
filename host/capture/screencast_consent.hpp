#pragma once
// The user's consent to share the screen, kept across starts. The desktop portal answers a
// granted screen cast with a restore token; handing it back on the next start lets the portal
// restore the same source without asking again. Each token is good for one start, so every
// start stores the token it was given.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace selka::capture {

// The file in the app's data folder that holds the token.
inline constexpr std::string_view kRestoreTokenFile = "screencast-restore-token";

// One token in one file, readable and writable by the user only (0600). Replaced atomically, so a
// crash leaves the old token or the new one, never a torn one.
class RestoreTokenStore {
 public:
  explicit RestoreTokenStore(std::filesystem::path file) : file_(std::move(file)) {}

  // nullopt when there is no file, or when it holds something that cannot be a token (then the
  // portal would only reject it; asking once is the way out).
  std::optional<std::string> load() const;
  // Creates the folder when needed. Fails with a message naming the file.
  Result<void> save(std::string_view token) const;
  Result<void> clear() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// Tokens come from the portal; anything stored is sent back to it, so only plain printable text
// of a sane length is kept.
bool plausible_restore_token(std::string_view token);

// How one attempt to start the screen cast ended.
struct StartOutcome {
  enum class Kind {
    Granted,  // Streaming; `restore_token` is the token for the next start, if the portal gave one.
    Refused,  // The user said no.
    Failed,   // Anything else: the portal is missing, broke, or rejected the request.
  };
  Kind kind = Kind::Failed;
  std::optional<std::string> restore_token{};
  std::string error{};
  // Set when a granted start could not keep its token; the cast works, the next start asks.
  std::string store_error{};
};

// Starts the screen cast with the stored token and keeps the store in step with the answer:
// a granted start stores its new token (or clears the old one when none came back). When a
// start with a stored token fails, the token is dropped and the start is tried once more
// without it, which asks the user once; a refusal is final and never asked again here.
// `start` performs one attempt with the given token.
StartOutcome start_with_stored_consent(
    const RestoreTokenStore& store,
    const std::function<StartOutcome(const std::optional<std::string>& token)>& start);

}  // namespace selka::capture
