#include "store/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "security/crypto.hpp"

namespace localstack {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("selka-store-" + random_token(6));
    std::filesystem::create_directories(dir_);
    auto opened = Store::open((dir_ / "db.sqlite").string());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, AddressesAreUniqueAndHostileTextIsStoredVerbatim) {
  std::string email = "x'); DROP TABLE users; --@selka.test";
  auto u = store_->create_user(email, "hash", false);
  ASSERT_TRUE(u);
  EXPECT_FALSE(store_->create_user(email, "other", true));
  auto found = store_->user_by_email(email);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->password_hash, "hash");
  EXPECT_FALSE(found->confirmed_at);
  store_->confirm_user(u->id);
  EXPECT_TRUE(store_->user_by_id(u->id)->confirmed_at);
}

TEST_F(StoreTest, RefreshTokensRotateOnceAndReuseRevokesTheSession) {
  auto u = store_->create_user("a@selka.test", "h", true);
  std::string session = store_->create_session(u->id);
  store_->add_refresh_token("t0", session, u->id);

  Rotation first = store_->rotate_refresh_token("t0", "t1");
  EXPECT_EQ(first.outcome, RotateOutcome::rotated);
  EXPECT_EQ(first.session_id, session);
  EXPECT_EQ(store_->rotate_refresh_token("nope", "t9").outcome, RotateOutcome::not_found);

  // Presenting t0 again means it was copied: the whole session ends, t1 included.
  EXPECT_EQ(store_->rotate_refresh_token("t0", "t2").outcome, RotateOutcome::reused);
  EXPECT_FALSE(store_->session_active(session));
  EXPECT_EQ(store_->rotate_refresh_token("t1", "t3").outcome, RotateOutcome::not_found);
}

TEST_F(StoreTest, GlobalRevocationEndsEverySessionOfTheUserOnly) {
  auto a = store_->create_user("a@selka.test", "h", true);
  auto b = store_->create_user("b@selka.test", "h", true);
  std::string a1 = store_->create_session(a->id);
  std::string a2 = store_->create_session(a->id);
  std::string b1 = store_->create_session(b->id);
  store_->add_refresh_token("ra1", a1, a->id);
  store_->add_refresh_token("rb1", b1, b->id);
  store_->revoke_user_sessions(a->id);
  EXPECT_FALSE(store_->session_active(a1));
  EXPECT_FALSE(store_->session_active(a2));
  EXPECT_TRUE(store_->session_active(b1));
  EXPECT_EQ(store_->rotate_refresh_token("ra1", "x").outcome, RotateOutcome::not_found);
  EXPECT_EQ(store_->rotate_refresh_token("rb1", "y").outcome, RotateOutcome::rotated);
}

TEST_F(StoreTest, AuthorizationCodesWorkOnce) {
  store_->create_flow(
      FlowState{"f1", "challenge", "s256", "http://127.0.0.1:5174/desktop-auth/callback", std::nullopt, unix_now()});
  ASSERT_TRUE(store_->flow_by_id("f1", 600));
  store_->set_flow_code("f1", "code-hash", "user-1");
  EXPECT_FALSE(store_->flow_by_id("f1", 600));  // a flow with a code cannot be answered twice
  auto taken = store_->take_flow_by_code("code-hash");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->user_id, "user-1");
  EXPECT_EQ(taken->challenge, "challenge");
  EXPECT_FALSE(store_->take_flow_by_code("code-hash"));
}

TEST_F(StoreTest, SettingsDefaultAndPersistPerAccount) {
  EXPECT_TRUE(store_->settings("u1").proactive_enabled);
  EXPECT_EQ(store_->settings("u1").character_type, "chitose");
  store_->save_settings("u1", {false, "mao"});
  store_->save_settings("u1", {false, "haru"});
  EXPECT_FALSE(store_->settings("u1").proactive_enabled);
  EXPECT_EQ(store_->settings("u1").character_type, "haru");
  EXPECT_EQ(store_->settings("u2").character_type, "chitose");
}

}  // namespace
}  // namespace localstack
