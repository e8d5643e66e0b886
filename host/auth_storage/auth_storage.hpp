#pragma once
// The host's encrypted key-value store for the auth client's session. Every value is sealed
// with AES-256-GCM under a random key kept in the platform's secret store, and all entries live
// in one JSON file in the application data folder. When the secret store cannot be used, the
// store still works for the current run, keeping new values in memory and never writing them to
// disk unencrypted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth_storage/random_source.hpp"
#include "core/result.hpp"

namespace selka::platform {
class SecretStore;
}

namespace selka::auth_crypto {
class AesGcm;
}

namespace selka {

// One entry as held in memory and in the session file.
struct StoredValue {
  // True when `value` holds the base64 of nonce, ciphertext and tag.
  bool encrypted = false;
  std::string value;
  bool operator==(const StoredValue&) const = default;
};

class AuthStorage {
 public:
  // Receives one log line, without its line end.
  using LogSink = std::function<void(std::string_view line)>;

  static constexpr std::string_view kFileName = "supabase-auth.json";
  static constexpr std::string_view kSecretUser = "auth-storage-key";
  static constexpr std::size_t kMaxValueBytes = 1024 * 1024;

  static constexpr std::string_view kInvalidKey = "Invalid Supabase auth storage key.";
  static constexpr std::string_view kTooLarge = "Auth session is too large.";
  static constexpr std::string_view kNotUtf8 = "Auth session is not valid UTF-8.";
  static constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

  // Sets up the store for the data folder (see resolve_app_data_dir). Reads the key from
  // `secrets` under service `identifier` and user "auth-storage-key", creating it when there is
  // none; without a usable key the store runs in memory-only mode and says so once on `log`.
  // Touches neither the session file nor the folder, except to remove temporary files that a
  // write killed before its rename left there. `log` defaults to standard error and
  // `random` to the operating system-seeded generator.
  static std::unique_ptr<AuthStorage> create(const std::filesystem::path& data_dir,
                                             platform::SecretStore& secrets,
                                             std::string_view identifier, LogSink log = {},
                                             RandomSource random = {});

  // The same without blocking: the key lookup may wait for the user to unlock the secret store.
  // `done` receives the store once the key is known (or known to be unavailable), on the thread
  // and main loop that the secret store answers on.
  static void create_async(const std::filesystem::path& data_dir, platform::SecretStore& secrets,
                           std::string_view identifier,
                           std::function<void(std::unique_ptr<AuthStorage>)> done, LogSink log = {},
                           RandomSource random = {});

  ~AuthStorage();
  AuthStorage(const AuthStorage&) = delete;
  AuthStorage& operator=(const AuthStorage&) = delete;

  // The entry's text, or nullopt when there is no usable stored value.
  Result<std::optional<std::string>> get(std::string_view key);
  Result<void> set(std::string_view key, std::string_view value);
  Result<void> remove(std::string_view key);

  // True when there is no key, so new values are kept for this run only.
  bool memory_only() const { return cipher_ == nullptr; }
  const std::filesystem::path& file_path() const { return file_path_; }

  // An accepted entry key: 3 to 256 bytes of UTF-8 beginning with "sb-".
  static bool is_valid_key(std::string_view key);

 private:
  AuthStorage(std::filesystem::path file_path, std::unique_ptr<auth_crypto::AesGcm> cipher,
              LogSink log, RandomSource random);
  static std::unique_ptr<AuthStorage> with_key(const std::filesystem::path& data_dir,
                                               Result<std::array<std::uint8_t, 32>> key,
                                               LogSink log, RandomSource random);

  using Entries = std::map<std::string, StoredValue, std::less<>>;

  template <class T, class Body>
  Result<T> with_lock(Body&& body);
  Entries& entries();
  Result<void> persist();

  const std::filesystem::path file_path_;
  const std::unique_ptr<auth_crypto::AesGcm> cipher_;
  const LogSink log_;
  const RandomSource random_;

  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<Entries> entries_;
  std::set<std::string, std::less<>> memory_only_keys_;
  // Set when a command threw part-way through its change. The in-memory map may then be half
  // updated, so every later command refuses rather than write it out.
  bool poisoned_ = false;
};

// Parses the session file's text. Each entry is an object with boolean `encrypted` and string
// `value` (members in any order, others ignored) or the array [encrypted, value]. nullopt when
// the text is not such a map.
std::optional<std::map<std::string, StoredValue, std::less<>>> parse_session_file(
    std::string_view text);

// The session file's text: compact JSON, each entry written as {"encrypted":…,"value":…}.
std::string serialize_session_file(const std::map<std::string, StoredValue, std::less<>>& entries,
                                   const std::set<std::string, std::less<>>& leave_out);

}  // namespace selka
