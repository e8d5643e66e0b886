#include <gtest/gtest.h>

#include "auth_storage/auth_storage.hpp"
#include "testing/fake_secret_store.hpp"
#include "testing/auth_storage_support.hpp"
#include "commands/host_commands.hpp"

namespace selka {
namespace {

class AuthStorageCommandsTest : public ::testing::Test {
 protected:
  AuthStorageCommandsTest() {
    register_auth_storage_commands(registry, HostServices{.auth_storage = storage.get()});
  }

  Result<json> call(std::string_view name, const json& args) {
    std::optional<Result<json>> answer;
    registry.dispatch(name, args, Invocation{}, [&](Result<json> r) { answer = std::move(r); });
    // These commands are synchronous: the answer is there when dispatch returns.
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(fail("no answer"));
  }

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
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "app"));
}

}  // namespace
}  // namespace selka
