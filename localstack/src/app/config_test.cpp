#include "app/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace localstack {
namespace {

std::map<std::string, std::string> fake_env;
const char* lookup(const char* name) {
  auto it = fake_env.find(name);
  return it == fake_env.end() ? nullptr : it->second.c_str();
}

TEST(Config, FlagsOverrideEnvironmentOverrideDefaults) {
  fake_env = {{"HOME", "/home/u"},
              {"SELKA_LOCALSTACK_AUTH_PORT", "6000"},
              {"SELKA_LOCALSTACK_BACKEND_PORT", "7000"},
              {"SELKA_LOCALSTACK_CONFIRM_EMAIL", "true"}};
  auto parsed = parse_args({"--backend-port", "0", "--web-port=5999", "--allowed-origins", "selka://app, http://x:1"}, lookup);
  ASSERT_TRUE(parsed) << parsed.error().message;
  const Config& c = parsed->config;
  EXPECT_EQ(c.backend_port, 0);
  EXPECT_EQ(c.auth_port, 6000);
  EXPECT_EQ(c.web_port, 5999);
  EXPECT_TRUE(c.confirm_email);
  EXPECT_EQ(c.data_dir, "/home/u/.local/share/selka-localstack");
  EXPECT_EQ(c.allowed_origins, (std::vector<std::string>{"selka://app", "http://x:1"}));
  EXPECT_EQ(c.publishable_key, SELKA_DEFAULT_PUBLISHABLE_KEY);
  EXPECT_EQ(c.publishable_key.size(), 46u);
  EXPECT_EQ(c.bind, "127.0.0.1");
}

TEST(Config, BareBooleanFlagMeansTrue) {
  fake_env = {};
  auto parsed = parse_args({"--confirm-email", "--jwt-expiry", "5"}, lookup);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->config.confirm_email);
  EXPECT_EQ(parsed->config.jwt_expiry, 5);
}

TEST(Config, RefusesBadValuesWithTheirName) {
  fake_env = {};
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  } cases[] = {
      {{"--backend-port", "70000"}, "--backend-port"},
      {{"--jwt-expiry", "ten"}, "--jwt-expiry"},
      {{"--answer-engine", "magic"}, "--answer-engine"},
      {{"--no-such-thing"}, "--no-such-thing"},
      {{"--auth-port"}, "--auth-port"},
      {{"--password-cost", "3000"}, "--password-cost"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args, lookup);
    ASSERT_FALSE(parsed) << c.mentions;
    EXPECT_NE(parsed.error().message.find(c.mentions), std::string::npos) << parsed.error().message;
  }
  fake_env = {{"SELKA_LOCALSTACK_WEB_PORT", "x"}};
  auto from_env = parse_args({}, lookup);
  ASSERT_FALSE(from_env);
  EXPECT_NE(from_env.error().message.find("SELKA_LOCALSTACK_WEB_PORT"), std::string::npos);
}

}  // namespace
}  // namespace localstack
