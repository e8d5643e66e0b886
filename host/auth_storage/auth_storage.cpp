#include "auth_storage/auth_storage.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth_storage/crypto.hpp"
#include "auth_storage/private_files.hpp"
#include "core/stale_temp_files.hpp"
#include "platform/secret_store.hpp"

namespace selka {

namespace {

using auth_crypto::AesGcm;
using json = nlohmann::json;

void log_to_stderr(std::string_view line) {
  // One write per line keeps lines whole when other threads log at the same time.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The key from the secret's text: 32 bytes in base64.
Result<AesGcm::Key> key_from_secret(std::string& stored) {
  AesGcm::Key key{};
  auto bytes = auth_crypto::base64_decode(stored);
  auth_crypto::secure_wipe(stored.data(), stored.size());
  if (!bytes) return fail("stored key is not valid base64");
  const bool right_size = bytes->size() == key.size();
  if (right_size) std::copy(bytes->begin(), bytes->end(), key.begin());
  auth_crypto::secure_wipe(bytes->data(), bytes->size());
  if (!right_size) return fail("stored key has invalid length");
  return key;
}

// Reads the key from the secret store, or creates and stores one when there is none yet. An
// existing secret is never replaced: one of the wrong form may still be the key of a session
// file that another build can read.
Result<AesGcm::Key> obtain_key(platform::SecretStore& secrets, std::string_view identifier,
                               const RandomSource& random) {
  auto stored = secrets.read(identifier, AuthStorage::kSecretUser);
  if (stored) return key_from_secret(*stored);
  if (stored.error().kind != platform::SecretError::Kind::not_found) {
    return fail(stored.error().message);
  }
  AesGcm::Key key{};
  if (auto drawn = random(key); !drawn) return std::unexpected(drawn.error());
  std::string encoded = auth_crypto::base64_encode(key);
  auto written = secrets.write(identifier, AuthStorage::kSecretUser, encoded);
  auth_crypto::secure_wipe(encoded.data(), encoded.size());
  if (!written) {
    auth_crypto::secure_wipe(key.data(), key.size());
    return fail(fmt::format("could not store a new key: {}", written.error().message));
  }
  return key;
}

// obtain_key without blocking: the same steps through the store's asynchronous calls.
void obtain_key_async(platform::SecretStore& secrets, std::string identifier, RandomSource random,
                      std::function<void(Result<AesGcm::Key>)> done) {
  secrets.read_async(identifier, AuthStorage::kSecretUser,
                     [&secrets, identifier, random = std::move(random),
                      done = std::move(done)](platform::SecretReadResult stored) mutable {
                       if (stored) return done(key_from_secret(*stored));
                       if (stored.error().kind != platform::SecretError::Kind::not_found) {
                         return done(fail(stored.error().message));
                       }
                       auto key = std::make_shared<AesGcm::Key>();
                       if (auto drawn = random(*key); !drawn)
                         return done(std::unexpected(drawn.error()));
                       std::string encoded = auth_crypto::base64_encode(*key);
                       secrets.write_async(
                           identifier, AuthStorage::kSecretUser, encoded,
                           [key, done = std::move(done)](Result<void> written) {
                             Result<AesGcm::Key> result = *key;
                             auth_crypto::secure_wipe(key->data(), key->size());
                             if (!written) {
                               result = fail(fmt::format("could not store a new key: {}",
                                                         written.error().message));
                             }
                             // Handed over as a copy, so the bytes left here
                             // can be wiped.
                             done(result);
                             if (result) auth_crypto::secure_wipe(result->data(), result->size());
                           });
                       auth_crypto::secure_wipe(encoded.data(), encoded.size());
                     });
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

// A write killed between creating its temporary file and the rename leaves that file behind. Only
// names of exactly the form that replace_file_atomically makes are touched. Runs before any write
// of this process, and a second instance hands over before it gets this far.
void remove_session_temp_files(const std::filesystem::path& path) {
  remove_stale_temp_files(path.parent_path(), fmt::format(".{}.", path.filename().string()));
}

}  // namespace

std::optional<std::map<std::string, StoredValue, std::less<>>> parse_session_file(
    std::string_view text) {
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::map<std::string, StoredValue, std::less<>> entries;
  for (const auto& [key, item] : doc.items()) {
    const json* encrypted = nullptr;
    const json* value = nullptr;
    if (item.is_object()) {
      auto e = item.find("encrypted");
      auto v = item.find("value");
      if (e != item.end()) encrypted = &*e;
      if (v != item.end()) value = &*v;
    } else if (item.is_array() && item.size() == 2) {
      encrypted = &item[0];
      value = &item[1];
    }
    if (encrypted == nullptr || value == nullptr || !encrypted->is_boolean() ||
        !value->is_string()) {
      return std::nullopt;
    }
    entries.insert_or_assign(key, StoredValue{encrypted->get<bool>(), value->get<std::string>()});
  }
  return entries;
}

std::string serialize_session_file(const std::map<std::string, StoredValue, std::less<>>& entries,
                                   const std::set<std::string, std::less<>>& leave_out) {
  json doc = json::object();
  for (const auto& [key, stored] : entries) {
    if (leave_out.contains(key)) continue;
    // json objects keep their members sorted, which puts "encrypted" before "value" as the
    // file format wants.
    doc[key] = json{{"encrypted", stored.encrypted}, {"value", stored.value}};
  }
  return doc.dump();
}

std::unique_ptr<AuthStorage> AuthStorage::with_key(const std::filesystem::path& data_dir,
                                                   Result<auth_crypto::AesGcm::Key> key,
                                                   LogSink log, RandomSource random) {
  std::unique_ptr<AesGcm> cipher;
  if (key) {
    cipher = std::make_unique<AesGcm>(*key);
    auth_crypto::secure_wipe(key->data(), key->size());
  } else {
    log(
        fmt::format("[auth-storage] encryption unavailable, keeping the session in memory only: "
                    "{}",
                    key.error().message));
  }
  remove_session_temp_files(data_dir / kFileName);
  return std::unique_ptr<AuthStorage>(
      new AuthStorage(data_dir / kFileName, std::move(cipher), std::move(log), std::move(random)));
}

std::unique_ptr<AuthStorage> AuthStorage::create(const std::filesystem::path& data_dir,
                                                 platform::SecretStore& secrets,
                                                 std::string_view identifier, LogSink log,
                                                 RandomSource random) {
  if (!log) log = log_to_stderr;
  if (!random) random = os_random_bytes;
  auto key = obtain_key(secrets, identifier, random);
  return with_key(data_dir, std::move(key), std::move(log), std::move(random));
}

void AuthStorage::create_async(const std::filesystem::path& data_dir,
                               platform::SecretStore& secrets, std::string_view identifier,
                               std::function<void(std::unique_ptr<AuthStorage>)> done, LogSink log,
                               RandomSource random) {
  if (!log) log = log_to_stderr;
  if (!random) random = os_random_bytes;
  obtain_key_async(secrets, std::string(identifier), random,
                   [data_dir, log = std::move(log), random,
                    done = std::move(done)](Result<AesGcm::Key> key) mutable {
                     done(with_key(data_dir, std::move(key), std::move(log), std::move(random)));
                   });
}

AuthStorage::AuthStorage(std::filesystem::path file_path, std::unique_ptr<AesGcm> cipher,
                         LogSink log, RandomSource random)
    : file_path_(std::move(file_path)),
      cipher_(std::move(cipher)),
      log_(std::move(log)),
      random_(std::move(random)) {}

AuthStorage::~AuthStorage() = default;

bool AuthStorage::is_valid_key(std::string_view key) {
  return key.size() >= 3 && key.size() <= 256 && key.starts_with("sb-") &&
         auth_crypto::is_valid_utf8(key);
}

template <class T, class Body>
Result<T> AuthStorage::with_lock(Body&& body) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return fail(std::string(kPoisoned));
  try {
    return body();
  } catch (const std::exception& e) {
    poisoned_ = true;
    return fail(fmt::format("auth storage failed: {}", e.what()));
  } catch (...) {
    poisoned_ = true;
    return fail("auth storage failed");
  }
}

AuthStorage::Entries& AuthStorage::entries() {
  if (!entries_) {
    // A missing, unreadable or malformed file starts an empty map and stays untouched until the
    // next write; there is nothing the user could do about it at this point.
    std::optional<Entries> loaded;
    if (auto text = read_whole_file(file_path_)) loaded = parse_session_file(*text);
    entries_ = loaded ? std::move(*loaded) : Entries{};
  }
  return *entries_;
}

Result<std::optional<std::string>> AuthStorage::get(std::string_view key) {
  if (!is_valid_key(key)) return fail(std::string(kInvalidKey));
  return with_lock<std::optional<std::string>>([&]() -> Result<std::optional<std::string>> {
    const Entries& map = entries();
    auto it = map.find(key);
    if (it == map.end()) return std::optional<std::string>{};
    const StoredValue& stored = it->second;
    if (!stored.encrypted) return std::optional<std::string>{stored.value};
    // Without the key an encrypted entry is simply unreadable this run; the memory-only line
    // at start-up already said why.
    if (!cipher_) return std::optional<std::string>{};
    std::optional<std::string> plain;
    if (auto sealed = auth_crypto::base64_decode(stored.value);
        sealed && sealed->size() > auth_crypto::kNonceSize) {
      if (auto opened = cipher_->open(*sealed); opened && auth_crypto::is_valid_utf8(*opened)) {
        plain = std::move(*opened);
      }
    }
    if (!plain) log_("[auth-storage] failed to decrypt session");
    return plain;
  });
}

Result<void> AuthStorage::set(std::string_view key, std::string_view value) {
  if (!is_valid_key(key)) return fail(std::string(kInvalidKey));
  if (value.size() > kMaxValueBytes) return fail(std::string(kTooLarge));
  // Text from the page is always UTF-8; this guards direct callers, whose bytes could not be
  // written to the JSON file.
  if (!auth_crypto::is_valid_utf8(value)) return fail(std::string(kNotUtf8));
  return with_lock<void>([&]() -> Result<void> {
    Entries& map = entries();
    StoredValue stored;
    if (cipher_) {
      AesGcm::Nonce nonce{};
      if (auto drawn = random_(nonce); !drawn) return drawn;
      auto sealed = cipher_->seal(nonce, value);
      if (!sealed) return std::unexpected(sealed.error());
      stored = StoredValue{true, auth_crypto::base64_encode(*sealed)};
      if (auto it = memory_only_keys_.find(key); it != memory_only_keys_.end()) {
        memory_only_keys_.erase(it);
      }
    } else {
      stored = StoredValue{false, std::string(value)};
      memory_only_keys_.emplace(key);
    }
    map.insert_or_assign(std::string(key), std::move(stored));
    return persist();
  });
}

Result<void> AuthStorage::remove(std::string_view key) {
  if (!is_valid_key(key)) return fail(std::string(kInvalidKey));
  return with_lock<void>([&]() -> Result<void> {
    Entries& map = entries();
    if (auto it = map.find(key); it != map.end()) map.erase(it);
    if (auto it = memory_only_keys_.find(key); it != memory_only_keys_.end()) {
      memory_only_keys_.erase(it);
    }
    return persist();
  });
}

// Writes the whole map, leaving out what was set without a key. On failure the change stays in
// memory and reaches the file with the next successful write.
Result<void> AuthStorage::persist() {
  const std::string text = serialize_session_file(*entries_, memory_only_keys_);
  if (auto made = create_private_dirs(file_path_.parent_path()); !made) return made;
  return replace_file_atomically(file_path_, text);
}

}  // namespace selka
