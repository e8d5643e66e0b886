#include "commands/host_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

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
                                 std::string_view command = "capture_frames") {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto answer = promise->get_future();
  registry.dispatch(command, json::object(), Invocation{},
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

}  // namespace
}  // namespace selka
