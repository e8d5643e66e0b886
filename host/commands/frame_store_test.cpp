#include "commands/frame_store.hpp"

#include <gtest/gtest.h>

#include <set>

namespace selka {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill = 0xab) {
  return std::vector<std::uint8_t>(n, fill);
}

// A store whose clock the test moves by hand.
struct Fixture {
  std::chrono::steady_clock::time_point now{};
  FrameStore store;
  explicit Fixture(FrameStore::Limits limits = {}) : store(limits, [this] { return now; }) {}
};

TEST(FrameStore, ServesAFrameOnceUnderAnUnguessableToken) {
  Fixture f;
  auto token = f.store.put({0xff, 0xd8, 0x01}, "image/jpeg");
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(token->size(), 32u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);

  auto frame = f.store.take(*token);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, (std::vector<std::uint8_t>{0xff, 0xd8, 0x01}));
  EXPECT_EQ(frame->mime_type, "image/jpeg");
  EXPECT_FALSE(f.store.take(*token)) << "a second fetch of the same URL must find nothing";
  EXPECT_EQ(f.store.size(), 0u);

  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) tokens.insert(*f.store.put(bytes_of(1), "image/jpeg"));
  EXPECT_EQ(tokens.size(), 50u);
}

TEST(FrameStore, RefusesTokensItDidNotHandOut) {
  Fixture f;
  auto token = *f.store.put(bytes_of(4), "image/jpeg");
  std::string changed = token;
  changed.back() = changed.back() == '0' ? '1' : '0';
  for (const std::string& wrong :
       {std::string(), changed, token.substr(0, 31), token + "0", std::string(32, '0')}) {
    EXPECT_FALSE(f.store.take(wrong)) << wrong;
  }
  EXPECT_TRUE(f.store.take(token)) << "refused guesses leave the real frame in place";
}

TEST(FrameStore, FramesNeverFetchedExpire) {
  Fixture f(FrameStore::Limits{.lifetime = 30s});
  auto early = *f.store.put(bytes_of(4), "image/jpeg");
  f.now += 20s;
  auto later = *f.store.put(bytes_of(4), "image/jpeg");
  f.now += 10s;
  EXPECT_FALSE(f.store.take(early)) << "expired at its lifetime";
  EXPECT_EQ(f.store.size(), 1u) << "the expired frame's memory is released, not just hidden";
  EXPECT_TRUE(f.store.take(later));
}

TEST(FrameStore, StaysWithinItsLimitsByDroppingTheOldest) {
  {
    Fixture f(FrameStore::Limits{.max_frames = 3});
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; ++i) tokens.push_back(*f.store.put(bytes_of(10), "image/jpeg"));
    EXPECT_EQ(f.store.size(), 3u);
    EXPECT_FALSE(f.store.take(tokens[0]));
    EXPECT_FALSE(f.store.take(tokens[1]));
    for (int i = 2; i < 5; ++i) EXPECT_TRUE(f.store.take(tokens[i])) << i;
  }
  {
    Fixture f(FrameStore::Limits{.max_frames = 8, .max_bytes = 100});
    auto a = *f.store.put(bytes_of(40), "image/jpeg");
    auto b = *f.store.put(bytes_of(40), "image/jpeg");
    auto c = *f.store.put(bytes_of(40), "image/jpeg");  // 120 bytes: the first one goes
    EXPECT_FALSE(f.store.take(a));
    EXPECT_TRUE(f.store.take(b));
    EXPECT_TRUE(f.store.take(c));
    // Taking gives the bytes back to the budget.
    EXPECT_TRUE(f.store.put(bytes_of(100), "image/jpeg"));
    auto too_big = f.store.put(bytes_of(101), "image/jpeg");
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "the captured frame is too large to keep");
    EXPECT_EQ(f.store.size(), 1u) << "a refused frame drops nothing";
  }
}

TEST(FrameStore, ARandomSourceFailureIsAnErrorNotAWeakToken) {
  FrameStore store(
      {}, {}, [](std::span<std::uint8_t>) -> Result<void> { return fail("entropy unavailable"); });
  auto token = store.put(bytes_of(4), "image/jpeg");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message, "no random token for the captured frame: entropy unavailable");
  EXPECT_EQ(store.size(), 0u);
}

TEST(FrameStore, FramePaths) {
  EXPECT_EQ(frame_path("0123abcd"), "/__frames/0123abcd");
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"/__frames/0123abcd", "0123abcd"},     {"/__frames/", std::nullopt},
      {"/__frames/a/b", std::nullopt},        {"/__frames", std::nullopt},
      {"/assets/__frames/abc", std::nullopt}, {"/index.html", std::nullopt},
  };
  for (const auto& [path, token] : cases) EXPECT_EQ(frame_token_from_path(path), token) << path;
}

}  // namespace
}  // namespace selka
