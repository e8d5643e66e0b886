#include "commands/host_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "capture/excluded_apps.hpp"
#include "commands/frame_store.hpp"
#include "testing/capture_support.hpp"
#include "testing/fake_capture.hpp"

namespace selka {
namespace {

using capture::testing::FakeCapture;
using capture::testing::FakeDisplay;
using namespace std::chrono_literals;

std::unique_ptr<platform::CaptureComponent> one_display(std::uint32_t width, std::uint32_t height) {
  return std::make_unique<FakeCapture>(
      std::vector<capture::testing::FakeWindow>{},
      std::vector{FakeDisplay{7, true, FakeCapture::solid(width, height, 200, 100, 50)}});
}

// Dispatches a capture command and returns a future for its answer.
std::future<Result<json>> invoke(const CommandRegistry& registry,
                                 std::string_view command = "capture_frames",
                                 const json& args = json::object()) {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto answer = promise->get_future();
  registry.dispatch(command, args, Invocation{},
                    [promise](Result<json> result) { promise->set_value(std::move(result)); });
  return answer;
}

TEST(CaptureFramesCommand, AnswersOneFrameComputedOffTheCallingThread) {
  CommandRegistry registry;
  std::promise<std::thread::id> worker;
  register_capture_commands(registry, HostServices{.make_capture = [&worker] {
                              worker.set_value(std::this_thread::get_id());
                              return one_display(48, 32);
                            }});
  auto answer = invoke(registry);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto result = answer.get();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(worker.get_future().get(), std::this_thread::get_id());

  ASSERT_TRUE(result->is_array());
  ASSERT_EQ(result->size(), 1u);
  const json& frame = (*result)[0];
  EXPECT_EQ(frame.size(), 2u);
  EXPECT_EQ(frame.at("mimeType"), "image/jpeg");
  EXPECT_TRUE(frame.dump().starts_with(R"({"imageBase64":")"));
  auto decoded = capture::testing::decode_frame_base64(frame.at("imageBase64").get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 48u);
  EXPECT_EQ(decoded->height, 32u);
}

TEST(CaptureFramesCommand, SeveralCallsRunAtTheSameTime) {
  // Each capture waits until both have started; if the command ran them one after the other,
  // the first would time out.
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  CommandRegistry registry;
  register_capture_commands(
      registry, HostServices{.make_capture = [&]() -> std::unique_ptr<platform::CaptureComponent> {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        if (!changed.wait_for(lock, 10s, [&] { return started >= 2; })) {
          throw std::runtime_error("the other capture never started");
        }
        return one_display(16, 16);
      }});
  auto first = invoke(registry);
  auto second = invoke(registry);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  EXPECT_TRUE(a) << a.error().message;
  EXPECT_TRUE(b) << b.error().message;
}

TEST(CaptureFramesCommand, FailuresBecomeErrorTexts) {
  struct Case {
    const char* name;
    CaptureComponentFactory factory;
    std::string error;
  };
  const Case cases[] = {
      {"capture error passes through",
       [] {
         return std::make_unique<FakeCapture>(std::vector<capture::testing::FakeWindow>{},
                                              std::vector<FakeDisplay>{});
       },
       "no monitor found"},
      {"worker exception",
       []() -> std::unique_ptr<platform::CaptureComponent> {
         throw std::runtime_error("display connection broke");
       },
       "display connection broke"},
      {"no component", [] { return std::unique_ptr<platform::CaptureComponent>(); },
       "no screen capture facility is available"},
  };
  for (const char* command : {"capture_frames", "capture_frame_urls"}) {
    for (const auto& c : cases) {
      CommandRegistry registry;
      auto store = std::make_shared<FrameStore>();
      register_capture_commands(registry, HostServices{.make_capture = c.factory, .frames = store});
      auto answer = invoke(registry, command);
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << command << ": " << c.name;
      auto result = answer.get();
      ASSERT_FALSE(result) << command << ": " << c.name;
      EXPECT_EQ(result.error().message, c.error) << command << ": " << c.name;
      EXPECT_EQ(store->size(), 0u) << "a failed capture keeps nothing";
    }
  }
}

// A picture with detail in it, so that different sizes give JPEG files of different lengths.
platform::Image pattern(std::uint32_t width, std::uint32_t height) {
  platform::Image image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::size_t i = 0; i < image.rgba.size(); ++i) {
    image.rgba[i] = static_cast<std::uint8_t>((i * 7919) ^ (i >> 5));
  }
  return image;
}

TEST(CaptureFrameUrlsCommand, ServesTheSameBytesAsTheBase64Answer) {
  // Lengths of every remainder modulo 3, so each base64 padding case is decoded.
  std::set<std::size_t> remainders;
  for (std::uint32_t size = 16; size < 64 && remainders.size() < 3; size += 3) {
    CommandRegistry registry;
    auto store = std::make_shared<FrameStore>();
    register_capture_commands(
        registry, HostServices{.make_capture =
                                   [size] {
                                     return std::make_unique<FakeCapture>(
                                         std::vector<capture::testing::FakeWindow>{},
                                         std::vector{FakeDisplay{1, true, pattern(size, size)}});
                                   },
                               .frames = store});
    auto by_text = invoke(registry, "capture_frames");
    auto by_url = invoke(registry, "capture_frame_urls");
    ASSERT_EQ(by_text.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(by_url.wait_for(10s), std::future_status::ready);
    auto text = by_text.get();
    auto url = by_url.get();
    ASSERT_TRUE(text) << text.error().message;
    ASSERT_TRUE(url) << url.error().message;

    ASSERT_TRUE(url->is_array());
    ASSERT_EQ(url->size(), 1u);
    const json& named = (*url)[0];
    EXPECT_EQ(named.at("mimeType"), "image/jpeg");
    const auto address = named.at("url").get<std::string>();
    ASSERT_TRUE(address.starts_with("selka://app/__frames/")) << address;
    auto token = frame_token_from_path(std::string_view(address).substr(strlen("selka://app")));
    ASSERT_TRUE(token);
    auto served = store->take(*token);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->mime_type, "image/jpeg");

    auto expected =
        capture::testing::base64_decode((*text)[0].at("imageBase64").get<std::string>());
    ASSERT_TRUE(expected);
    EXPECT_EQ(served->bytes, *expected) << size << " x " << size;
    remainders.insert(expected->size() % 3);
  }
  EXPECT_EQ(remainders.size(), 3u);
}

TEST(CaptureFrameUrlsCommand, WithoutAFrameStoreItFailsBeforeCapturing) {
  CommandRegistry registry;
  bool captured = false;
  register_capture_commands(registry, HostServices{.make_capture = [&captured] {
                              captured = true;
                              return one_display(16, 16);
                            }});
  auto answer = invoke(registry, "capture_frame_urls");
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto result = answer.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "captured frames cannot be served as files");
  EXPECT_FALSE(captured);
}

// A password manager's window in front of a grey display, on a path that tells windows apart.
std::unique_ptr<platform::CaptureComponent> manager_in_front() {
  auto capture = std::make_unique<FakeCapture>(
      std::vector{capture::testing::FakeWindow{3, 7u, false, 300u, 200u,
                                               FakeCapture::solid(300, 200, 255, 0, 0)}},
      std::vector{FakeDisplay{1, true, FakeCapture::solid(64, 48, 128, 128, 128)}});
  capture->with_areas(
      std::vector{platform::WindowArea{3, {0, 0, 300, 200}, {"keepassxc", "KeePassXC"}}});
  return capture;
}

class PrivacyCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("selka-privacy-commands-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    apps_ = std::make_shared<capture::ExcludedApps>(dir_ / "excluded-apps.json");
    register_capture_commands(registry_, services());
    register_privacy_commands(registry_, services());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  HostServices services() {
    return HostServices{.make_capture = manager_in_front, .excluded_apps = apps_, .frames = store_};
  }
  Result<json> call(std::string_view command, const json& args = json::object()) {
    auto answer = invoke(registry_, command, args);
    if (answer.wait_for(10s) != std::future_status::ready) return fail("no answer");
    return answer.get();
  }

  std::filesystem::path dir_;
  std::shared_ptr<capture::ExcludedApps> apps_;
  std::shared_ptr<FrameStore> store_ = std::make_shared<FrameStore>();
  CommandRegistry registry_;
};

TEST_F(PrivacyCommandsTest, TheListIsKeptAndAppliesToTheNextCapture) {
  auto initial = call("privacy_get_excluded_apps");
  ASSERT_TRUE(initial) << initial.error().message;
  EXPECT_EQ(
      *initial,
      (json{{"apps", json::array()}, {"windowsDistinguishable", true}, {"loadError", nullptr}}));

  // Before: the password manager is the picture; skipping is asked but nothing is excluded.
  auto before = call("capture_frames", {{"skipWhenExcludedInFront", true}});
  ASSERT_TRUE(before) << before.error().message;
  auto red =
      capture::testing::decode_frame_base64((*before)[0].at("imageBase64").get<std::string>());
  ASSERT_TRUE(red);
  EXPECT_EQ(red->width, 300u);

  auto set = call("privacy_set_excluded_apps", {{"apps", {" KeePassXC ", "Bitwarden"}}});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(*set, (json{{"apps", {"KeePassXC", "Bitwarden"}}}));
  EXPECT_EQ(call("privacy_get_excluded_apps")->at("apps"), set->at("apps"));

  // A proactive look skips; the page's own path without the argument gets the display with
  // the window blacked out, in the shape it always had.
  for (const char* command : {"capture_frames", "capture_frame_urls"}) {
    auto skipped = call(command, {{"skipWhenExcludedInFront", true}});
    ASSERT_TRUE(skipped) << skipped.error().message;
    EXPECT_EQ(*skipped, (json{{"excludedApp", "KeePassXC"}})) << command;
  }
  auto masked = call("capture_frames");
  ASSERT_TRUE(masked) << masked.error().message;
  auto display =
      capture::testing::decode_frame_base64((*masked)[0].at("imageBase64").get<std::string>());
  ASSERT_TRUE(display);
  EXPECT_EQ(display->width, 64u);
  EXPECT_LT(display->rgb[(10 * 64 + 10) * 3], 16) << "blacked out where the window lies";
  auto urls = call("capture_frame_urls", {{"skipWhenExcludedInFront", false}});
  ASSERT_TRUE(urls) << urls.error().message;
  ASSERT_TRUE(urls->is_array());
  EXPECT_EQ(urls->at(0).size(), 2u);
}

TEST_F(PrivacyCommandsTest, BadArgumentsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(call("privacy_set_excluded_apps", {{"apps", {"KeePassXC"}}}));
  struct Case {
    const char* name;
    const char* command;
    json args;
    std::string error_part;
  };
  const Case cases[] = {
      {"no list", "privacy_set_excluded_apps", json::object(), "invalid args `apps`"},
      {"not a list", "privacy_set_excluded_apps", {{"apps", "KeePassXC"}}, "not an array"},
      {"a number in it", "privacy_set_excluded_apps", {{"apps", {"a", 3}}}, "other than text"},
      {"an empty name", "privacy_set_excluded_apps", {{"apps", {"a", " "}}}, "empty"},
      {"skip not a flag",
       "capture_frame_urls",
       {{"skipWhenExcludedInFront", "yes"}},
       "invalid args `skipWhenExcludedInFront`"},
  };
  for (const auto& c : cases) {
    auto result = call(c.command, c.args);
    ASSERT_FALSE(result) << c.name;
    EXPECT_NE(result.error().message.find(c.error_part), std::string::npos)
        << c.name << ": " << result.error().message;
  }
  EXPECT_EQ(apps_->list(), (std::vector<std::string>{"KeePassXC"}));
  EXPECT_EQ(store_->size(), 0u);
}

}  // namespace
}  // namespace selka
