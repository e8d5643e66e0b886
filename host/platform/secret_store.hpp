#pragma once
// The platform's secret store: one named secret per (service, user) pair, such as the key that
// protects the auth storage. The Linux implementation talks to the Secret Service through
// libsecret; tests use the in-memory fake in host/testing/.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace selka::platform {

struct SecretError {
  enum class Kind {
    // The store answered, and it holds no secret for that service and user.
    not_found,
    // The store could not be asked or could not answer: no Secret Service, a D-Bus failure, a
    // collection that stays locked. Callers must not treat this as "not found", or they would
    // create a second secret beside one they merely cannot reach.
    unavailable,
  };
  Kind kind = Kind::unavailable;
  std::string message;
};

using SecretReadResult = std::expected<std::string, SecretError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret stored for service and user, as text.
  virtual SecretReadResult read(std::string_view service, std::string_view user) = 0;

  // Stores secret for service and user, replacing any earlier one.
  virtual Result<void> write(std::string_view service, std::string_view user,
                             std::string_view secret) = 0;

  // The same without blocking the caller: a read or write may have to wait for the user to
  // unlock the store. `done` runs once, on the caller's thread, from its main loop (or at once).
  // A store destroyed first never calls it. These defaults answer at once through the
  // blocking calls.
  virtual void read_async(std::string_view service, std::string_view user,
                          std::function<void(SecretReadResult)> done) {
    std::move(done)(read(service, user));
  }
  virtual void write_async(std::string_view service, std::string_view user, std::string_view secret,
                           std::function<void(Result<void>)> done) {
    std::move(done)(write(service, user, secret));
  }
};

}  // namespace selka::platform
