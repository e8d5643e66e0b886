/*
 * Tests the auth storage commands through the registry, as a caller would reach them. The fixture
 * covers the direct path, where the store exists before registration and dispatch answers before
 * it returns. The later tests cover the deferred path: a secret store that holds back its replies
 * lets them dispatch commands first, release the key lookup by hand, and then check which answers
 * arrived and in what order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "auth_storage/auth_storage.hpp"
#include "auth_storage/pending_auth_storage.hpp"
#include "commands/auth_storage_commands.hpp"
#include "commands/host_commands.hpp"
#include "testing/auth_storage_support.hpp"
#include "testing/fake_secret_store.hpp"

namespace selka {
namespace {

class AuthStorageCommandsTest : public ::testing::Test {
 protected:
  // Member initializers run before this body, so the store and the registry already exist here.
  AuthStorageCommandsTest() {
    register_auth_storage_commands(registry, HostServices{.auth_storage = storage.get()});
  }

  Result<json> call(std::string_view name, const json& args) {
    std::optional<Result<json>> answer;
    registry.dispatch(name, args, Invocation{}, [&](Result<json> r) { answer = std::move(r); });
    // These commands are synchronous: the answer is there when dispatch returns.
    EXPECT_TRUE(answer.has_value());
    // Without an answer this yields an error instead of reading an empty optional, so the test
    // goes on to fail normally.
    return answer.value_or(fail("no answer"));
  }

  // The member order matters: the store is built from the folder and the secrets, so they come
  // first. Destruction runs in reverse, so the registry, whose handlers refer to the store, goes
  // before it.
  testing::TempDir tmp;
  testing::FakeSecretStore secrets;
  std::unique_ptr<AuthStorage> storage =
      AuthStorage::create(tmp.path() / "app", secrets, "dev.selka.test", [](std::string_view) {});
  CommandRegistry registry;
};

TEST_F(AuthStorageCommandsTest, SetGetRemoveAnswerTextOrNull) {
  EXPECT_EQ(call("auth_storage_get", {{"key", "sb-a"}}).value(), nullptr);
  EXPECT_EQ(call("auth_storage_set", {{"key", "sb-a"}, {"value", "セッション"}}).value(), nullptr);
  EXPECT_EQ(call("auth_storage_get", {{"key", "sb-a"}}).value(), "セッション");
  // Empty text is a real value: the get below must answer "" and not the null of a missing entry.
  EXPECT_EQ(call("auth_storage_set", {{"key", "sb-e"}, {"value", ""}}).value(), nullptr);
  EXPECT_EQ(call("auth_storage_get", {{"key", "sb-e"}}).value(), "");
  EXPECT_EQ(call("auth_storage_remove", {{"key", "sb-a"}}).value(), nullptr);
  EXPECT_EQ(call("auth_storage_get", {{"key", "sb-a"}}).value(), nullptr);
}

TEST_F(AuthStorageCommandsTest, BadArgumentsFailWithTheirMessages) {
  struct Case {
    const char* command;
    json args;
    std::string message;
  };
  // Covers both layers. Missing, null or wrongly typed arguments fail in the argument check, and a
  // null key counts as missing. Well-formed text with a bad key, or a value of 1 MiB plus one
  // byte, is turned down by the store.
  const Case cases[] = {
      {"auth_storage_get", json::object(),
       invalid_argument_message("key", "auth_storage_get",
                                "command auth_storage_get missing required key key")},
      {"auth_storage_set",
       {{"key", "sb-a"}, {"value", 3}},
       invalid_argument_message("value", "auth_storage_set",
                                "invalid type: number, expected a string")},
      {"auth_storage_remove",
       {{"key", nullptr}},
       invalid_argument_message("key", "auth_storage_remove",
                                "command auth_storage_remove missing required key key")},
      {"auth_storage_get", {{"key", "nope"}}, "Invalid Supabase auth storage key."},
      {"auth_storage_set",
       {{"key", "sb-a"}, {"value", std::string(1024 * 1024 + 1, 'x')}},
       "Auth session is too large."},
      {"auth_storage_remove", {{"key", "sb"}}, "Invalid Supabase auth storage key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.message);
  }
  // The rejected commands, the oversized set among them, must leave nothing on disk, not even the
  // app folder.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "app"));
}

// A secret store that answers only when the test says so, like a keyring waiting at its unlock
// prompt.
class PromptingSecretStore final : public platform::SecretStore {
 public:
  platform::SecretReadResult read(std::string_view service, std::string_view user) override {
    return inner.read(service, user);
  }
  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override {
    return inner.write(service, user, secret);
  }
  void read_async(std::string_view service, std::string_view user,
                  std::function<void(platform::SecretReadResult)> done) override {
    // The arguments are views that may be gone when the test runs this closure, so it keeps string
    // copies. The inner store is read at that later moment, not when the request was made.
    pending_reads.emplace_back([this, s = std::string(service), u = std::string(user),
                                done = std::move(done)] { done(inner.read(s, u)); });
  }
  void write_async(std::string_view service, std::string_view user, std::string_view secret,
                   std::function<void(Result<void>)> done) override {
    pending_writes.emplace_back([this, s = std::string(service), u = std::string(user),
                                 v = std::string(secret),
                                 done = std::move(done)] { done(inner.write(s, u, v)); });
  }
  testing::FakeSecretStore inner;
  // A test answers a request by calling its closure. Entries are not removed afterwards, so the
  // size is the number of requests made so far.
  std::vector<std::function<void()>> pending_reads;
  std::vector<std::function<void()>> pending_writes;
};

TEST(PendingAuthStorageCommands, CommandsWaitForTheKeyAndAnswerInOrder) {
  testing::TempDir tmp;
  PromptingSecretStore secrets;
  PendingAuthStorage pending;
  std::vector<std::string> log;
  AuthStorage::create_async(
      tmp.path() / "app", secrets, "dev.selka.test",
      [&](std::unique_ptr<AuthStorage> storage) { pending.open(std::move(storage)); },
      [&](std::string_view line) { log.emplace_back(line); });
  CommandRegistry registry;
  register_auth_storage_commands(registry, pending);

  // Holds the answers in the order they arrive, each with the name of its command.
  std::vector<std::pair<std::string, Result<json>>> answers;
  auto call = [&](const std::string& name, const json& args) {
    registry.dispatch(name, args, Invocation{}, [&answers, name](Result<json> r) {
      answers.emplace_back(name, std::move(r));
    });
  };
  // All three are dispatched before the store exists. The get depends on the set before it, and
  // the bad key shows that even an argument the store will refuse has to wait its turn.
  call("auth_storage_set", {{"key", "sb-a"}, {"value", "one"}});
  call("auth_storage_get", {{"key", "sb-a"}});
  call("auth_storage_get", {{"key", "bad"}});
  EXPECT_TRUE(answers.empty()) << "nothing answers while the key is being looked up";
  EXPECT_EQ(pending.get(), nullptr);

  // No key yet: the store creates one, which waits at the prompt too.
  ASSERT_EQ(secrets.pending_reads.size(), 1u);
  secrets.pending_reads.front()();
  EXPECT_TRUE(answers.empty());
  ASSERT_EQ(secrets.pending_writes.size(), 1u);
  // Completing the write hands over the finished store, and the three waiting commands are
  // answered before this call returns.
  secrets.pending_writes.front()();

  ASSERT_NE(pending.get(), nullptr);
  EXPECT_FALSE(pending.get()->memory_only());
  EXPECT_TRUE(log.empty());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].first, "auth_storage_set");
  EXPECT_EQ(answers[0].second.value(), nullptr);
  // The get sees "one" only because the set ran before it.
  EXPECT_EQ(answers[1].second.value(), "one");
  ASSERT_FALSE(answers[2].second);
  EXPECT_EQ(answers[2].second.error().message, "Invalid Supabase auth storage key.");
  // One key was created and written once; the commands themselves add no writes to the secret
  // store.
  EXPECT_EQ(secrets.inner.writes, 1);

  // From now on the commands answer at once.
  call("auth_storage_remove", {{"key", "sb-a"}});
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3].second.value(), nullptr);
}

TEST(PendingAuthStorageCommands, KeyThatStaysUnavailableLeavesMemoryOnlyModeAndAnswers) {
  testing::TempDir tmp;
  PromptingSecretStore secrets;
  // Set before the read closure runs, so the lookup ends in a failure, which is different from
  // finding no key.
  secrets.inner.read_failure = "the keyring holding the key is locked";
  PendingAuthStorage pending;
  std::vector<std::string> log;
  AuthStorage::create_async(
      tmp.path() / "app", secrets, "dev.selka.test",
      [&](std::unique_ptr<AuthStorage> storage) { pending.open(std::move(storage)); },
      [&](std::string_view line) { log.emplace_back(line); });
  CommandRegistry registry;
  register_auth_storage_commands(registry, pending);
  std::optional<Result<json>> answer;
  registry.dispatch("auth_storage_get", {{"key", "sb-a"}}, Invocation{},
                    [&](Result<json> r) { answer = std::move(r); });
  EXPECT_FALSE(answer);
  // The failed read still opens a store, so the waiting get is answered: null, as nothing is
  // stored under that key.
  secrets.pending_reads.front()();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value(), nullptr);
  EXPECT_TRUE(secrets.pending_writes.empty()) << "a key it cannot reach is not replaced";
  ASSERT_TRUE(pending.get() && pending.get()->memory_only());
  ASSERT_EQ(log.size(), 1u);
  // Only the end of the line is compared, so the reason must be passed on while the wording before
  // it may change.
  EXPECT_TRUE(log[0].ends_with("the keyring holding the key is locked")) << log[0];
}

}  // namespace
}  // namespace selka
