#pragma once
// An in-memory secret store for tests: secrets keyed by (service, user), with switches that make
// the store unreachable or refuse writes, and a count of writes.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/secret_store.hpp"

namespace selka::testing {

class FakeSecretStore final : public platform::SecretStore {
 public:
  platform::SecretReadResult read(std::string_view service, std::string_view user) override {
    if (read_failure) {
      return std::unexpected(
          platform::SecretError{platform::SecretError::Kind::unavailable, *read_failure});
    }
    auto it = secrets.find({std::string(service), std::string(user)});
    if (it == secrets.end()) {
      return std::unexpected(
          platform::SecretError{platform::SecretError::Kind::not_found, "no such item"});
    }
    return it->second;
  }

  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override {
    if (write_failure) return fail(*write_failure);
    ++writes;
    secrets[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
  }

  std::map<std::pair<std::string, std::string>, std::string> secrets;
  // When set, every read fails as "unavailable" with this text.
  std::optional<std::string> read_failure;
  // When set, every write fails with this text.
  std::optional<std::string> write_failure;
  int writes = 0;
};

}  // namespace selka::testing
