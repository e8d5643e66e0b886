// The auth storage on the real Secret Service. Run through scripts/test-session.sh (a private
// D-Bus session with an unlocked gnome-keyring in a throwaway HOME) or, for the suite without a
// Secret Service, on a bus that cannot start one; see CMakeLists.txt. The suites skip themselves
// elsewhere so that they never touch a developer's own keyring.

#include "platform/linux/secrets/secret_store_libsecret.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include "auth_storage/auth_storage.hpp"
#include "testing/auth_storage_support.hpp"

extern char** environ;

namespace selka {
namespace {

using platform::LibsecretSecretStore;
using platform::SecretError;
using testing::read_file;
using testing::TempDir;

constexpr const char* kUser = "auth-storage-key";

bool in_keyring_session() {
  const char* keyring = std::getenv("SELKA_SESSION_KEYRING");
  return keyring != nullptr && std::string_view(keyring) == "1";
}

std::string unique_identifier(std::string_view name) {
  return fmt::format("dev.selka.test.{}.{}", name, ::getpid());
}

std::unique_ptr<AuthStorage> open(const std::filesystem::path& dir, platform::SecretStore& secrets,
                                  const std::string& identifier, std::vector<std::string>& log) {
  return AuthStorage::create(dir, secrets, identifier,
                             [&log](std::string_view line) { log.emplace_back(line); });
}

// Runs this test binary again as a second process, limited to one test, and answers its exit
// status.
int run_child(const std::string& filter) {
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return -1;
  std::string filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe, filter_arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t count_items(const std::string& identifier) {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (service == nullptr) return 0;
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(identifier.c_str()));
  g_hash_table_insert(attrs, const_cast<char*>("user"), const_cast<char*>(kUser));
  GList* items =
      secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
  const std::size_t count = g_list_length(items);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  return count;
}

class LibsecretKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_keyring_session()) GTEST_SKIP() << "needs scripts/test-session.sh";
  }
  LibsecretSecretStore secrets;
  TempDir tmp;
};

TEST_F(LibsecretKeyring, MissingItemIsNotFoundAndAWrittenSecretReadsBack) {
  const std::string id = unique_identifier("roundtrip");
  auto missing = secrets.read(id, kUser);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SecretError::Kind::not_found) << missing.error().message;

  ASSERT_TRUE(secrets.write(id, kUser, "c2VjcmV0")) << "write failed";
  EXPECT_EQ(secrets.read(id, kUser).value(), "c2VjcmV0");
  // Both attributes identify the item.
  EXPECT_EQ(secrets.read(id, "another-user").error().kind, SecretError::Kind::not_found);
  EXPECT_EQ(secrets.read(id + ".other", kUser).error().kind, SecretError::Kind::not_found);
  // Writing again replaces the item instead of adding a second one.
  ASSERT_TRUE(secrets.write(id, kUser, "bmV3ZXI="));
  EXPECT_EQ(secrets.read(id, kUser).value(), "bmV3ZXI=");
  EXPECT_EQ(count_items(id), 1u);
}

TEST_F(LibsecretKeyring, StorageKeepsItsKeyAndEntriesAcrossRestarts) {
  const std::string id = unique_identifier("restart");
  const auto dir = tmp.path() / id;
  std::vector<std::string> log;
  {
    auto storage = open(dir, secrets, id, log);
    ASSERT_FALSE(storage->memory_only());
    ASSERT_TRUE(storage->set("sb-a-auth-token", "{\"access_token\":\"first run\"}"));
  }
  const std::string key = secrets.read(id, kUser).value();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(read_file(dir / "supabase-auth.json").find("first run"), std::string::npos);

  // A second instance in this process.
  {
    auto storage = open(dir, secrets, id, log);
    EXPECT_EQ(storage->get("sb-a-auth-token").value(), "{\"access_token\":\"first run\"}");
  }

  // A second process, as after a real restart; it reads the entry and adds one of its own.
  ::setenv("SELKA_AUTH_CHILD_DIR", dir.c_str(), 1);
  ::setenv("SELKA_AUTH_CHILD_ID", id.c_str(), 1);
  EXPECT_EQ(run_child("LibsecretKeyring.SecondProcess"), 0);
  ::unsetenv("SELKA_AUTH_CHILD_DIR");
  ::unsetenv("SELKA_AUTH_CHILD_ID");

  auto storage = open(dir, secrets, id, log);
  EXPECT_EQ(storage->get("sb-child").value(), "written by the second process");
  EXPECT_EQ(secrets.read(id, kUser).value(), key);
  EXPECT_EQ(count_items(id), 1u);
  EXPECT_TRUE(log.empty());
}

// The asynchronous path the app takes at start-up: the answers arrive on the main loop, and the
// store made that way creates the key once and finds it again.
TEST_F(LibsecretKeyring, AsynchronousCreationMakesTheKeyOnceAndFindsItAgain) {
  const std::string id = unique_identifier("async");
  const auto dir = tmp.path() / id;
  std::vector<std::string> log;
  auto create = [&] {
    std::unique_ptr<AuthStorage> made;
    bool returned = false;
    AuthStorage::create_async(
        dir, secrets, id, [&](std::unique_ptr<AuthStorage> s) { made = std::move(s); },
        [&log](std::string_view line) { log.emplace_back(line); });
    returned = true;
    EXPECT_EQ(made, nullptr) << "the answer comes from the main loop, not from the call";
    GMainContext* context = g_main_context_default();
    const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!made && g_get_monotonic_time() < deadline) g_main_context_iteration(context, TRUE);
    EXPECT_TRUE(returned);
    return made;
  };
  auto first = create();
  ASSERT_NE(first, nullptr);
  ASSERT_FALSE(first->memory_only());
  ASSERT_TRUE(first->set("sb-a", "sealed"));
  const std::string key = secrets.read(id, kUser).value();
  EXPECT_EQ(key.size(), 44u);

  auto second = create();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->get("sb-a").value(), "sealed");
  EXPECT_EQ(secrets.read(id, kUser).value(), key);
  EXPECT_EQ(count_items(id), 1u);
  EXPECT_TRUE(log.empty());
}

TEST_F(LibsecretKeyring, AnswersNeverArriveAfterTheStoreIsGone) {
  const std::string id = unique_identifier("cancel");
  bool answered = false;
  {
    LibsecretSecretStore short_lived;
    short_lived.read_async(id, kUser, [&](platform::SecretReadResult) { answered = true; });
  }
  // Let whatever was in flight finish.
  bool waited = false;
  g_timeout_add(
      1000,
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &waited);
  while (!waited) g_main_context_iteration(nullptr, TRUE);
  EXPECT_FALSE(answered);
}

// The second process of StorageKeepsItsKeyAndEntriesAcrossRestarts; skipped when run alone.
TEST_F(LibsecretKeyring, SecondProcess) {
  const char* dir = std::getenv("SELKA_AUTH_CHILD_DIR");
  const char* id = std::getenv("SELKA_AUTH_CHILD_ID");
  if (dir == nullptr || id == nullptr) GTEST_SKIP() << "started by another test";
  std::vector<std::string> log;
  auto storage = open(dir, secrets, id, log);
  ASSERT_FALSE(storage->memory_only());
  EXPECT_EQ(storage->get("sb-a-auth-token").value(), "{\"access_token\":\"first run\"}");
  ASSERT_TRUE(storage->set("sb-child", "written by the second process"));
  EXPECT_TRUE(log.empty());
}

TEST_F(LibsecretKeyring, SecretOfTheWrongFormIsKeptAndLeavesMemoryOnlyMode) {
  const std::string id = unique_identifier("wrongform");
  ASSERT_TRUE(secrets.write(id, kUser, "not a key"));
  std::vector<std::string> log;
  auto storage = open(tmp.path() / id, secrets, id, log);
  EXPECT_TRUE(storage->memory_only());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[auth-storage] encryption unavailable")) << log[0];
  EXPECT_TRUE(log[0].ends_with("stored key is not valid base64")) << log[0];
  EXPECT_EQ(secrets.read(id, kUser).value(), "not a key");
}

// Locks the login keyring for good, so it runs in a session of its own.
TEST(LibsecretLocked, LockedKeyringThatStaysLockedLeavesMemoryOnlyMode) {
  if (!in_keyring_session()) GTEST_SKIP() << "needs scripts/test-session.sh";
  LibsecretSecretStore secrets;
  TempDir tmp;
  const std::string id = unique_identifier("locked");
  const auto dir = tmp.path() / id;
  std::vector<std::string> log;
  {
    auto storage = open(dir, secrets, id, log);
    ASSERT_FALSE(storage->memory_only());
    ASSERT_TRUE(storage->set("sb-a", "sealed before the lock"));
  }

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  GList* objects = g_list_append(nullptr, collection);
  ASSERT_GT(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 0)
      << (error ? error->message : "");
  g_list_free(objects);
  g_object_unref(collection);

  // Unlocking needs the user's password at the keyring's prompt. Without a display the prompter
  // fails at once, which the storage sees like a user who dismissed the prompt.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "UpdateActivationEnvironment", g_variant_new_parsed("({'DISPLAY': ''},)"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);
  g_object_unref(bus);
  g_object_unref(service);

  auto read = secrets.read(id, kUser);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, SecretError::Kind::unavailable) << read.error().message;

  auto storage = open(dir, secrets, id, log);
  EXPECT_TRUE(storage->memory_only());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[auth-storage] encryption unavailable")) << log[0];
  EXPECT_EQ(storage->get("sb-a").value(), std::nullopt);
  ASSERT_TRUE(storage->set("sb-b", "memory only"));
  EXPECT_EQ(storage->get("sb-b").value(), "memory only");
  const auto doc = nlohmann::json::parse(read_file(dir / "supabase-auth.json"));
  EXPECT_TRUE(doc.contains("sb-a"));
  EXPECT_FALSE(doc.contains("sb-b"));
  // No second key was created beside the locked one.
  EXPECT_EQ(count_items(id), 1u);
  EXPECT_EQ(log.size(), 1u);
}

TEST(LibsecretNoService, MissingSecretServiceIsUnavailableNotMissing) {
  if (std::getenv("SELKA_EXPECT_NO_SECRET_SERVICE") == nullptr) {
    GTEST_SKIP() << "needs a session bus without a Secret Service";
  }
  LibsecretSecretStore secrets;
  TempDir tmp;
  const std::string id = unique_identifier("noservice");
  auto read = secrets.read(id, kUser);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, SecretError::Kind::unavailable);
  EXPECT_FALSE(read.error().message.empty());
  EXPECT_FALSE(secrets.write(id, kUser, "c2VjcmV0"));

  std::vector<std::string> log;
  auto storage = open(tmp.path() / id, secrets, id, log);
  EXPECT_TRUE(storage->memory_only());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[auth-storage] encryption unavailable")) << log[0];
  EXPECT_NE(log[0].find("Secret Service unavailable"), std::string::npos) << log[0];
  ASSERT_TRUE(storage->set("sb-a", "memory only"));
  EXPECT_EQ(storage->get("sb-a").value(), "memory only");
  EXPECT_EQ(read_file(tmp.path() / id / "supabase-auth.json"), "{}");
}

}  // namespace
}  // namespace selka
