#include "commands/host_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/fake_capture.hpp"
#include "testing/capture_support.hpp"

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

// Dispatches capture_frames and returns a future for its answer.
std::future<Result<json>> invoke(const CommandRegistry& registry) {
  auto promise = std::make_shared<std::promise<Result<json>>>();
  auto answer = promise->get_future();
  registry.dispatch("capture_frames", json::object(), Invocation{},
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
  for (const auto& c : cases) {
    CommandRegistry registry;
    register_capture_commands(registry, HostServices{.make_capture = c.factory});
    auto answer = invoke(registry);
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << c.name;
    auto result = answer.get();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

}  // namespace
}  // namespace selka
