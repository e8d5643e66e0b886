// The wipe-mode switch against an in-memory window: operation order and values, placement
// arithmetic, saved geometry, failures and the command's argument handling.

#include "window_modes/wipe_mode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "commands/host_commands.hpp"
#include "testing/fake_window.hpp"

namespace selka {
namespace {

using fakes::FakeWindow;
using platform::DisplayInfo;
using platform::PhysicalPosition;
using platform::PhysicalSize;

constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();

const std::vector<std::string> kEnterLog = {
    "inner_size",
    "outer_position",
    "set_resizable(false)",
    "set_decorations(false)",
    "set_shadow(false)",
    "set_min_inner_size_logical(240, 200)",
    "set_inner_size_logical(320, 264)",
    "set_always_on_top(true)",
    "set_visible_on_all_workspaces(true)",
    "current_display",
    "set_outer_position(1576, 720)",
    "focus",
};

const std::vector<std::string> kLeaveCommon = {
    "set_always_on_top(false)", "set_visible_on_all_workspaces(false)",
    "set_shadow(true)",         "set_resizable(true)",
    "set_decorations(true)",    "set_min_inner_size_logical(640, 480)",
};

std::vector<std::string> leave_log(std::vector<std::string> tail) {
  auto log = kLeaveCommon;
  log.insert(log.end(), tail.begin(), tail.end());
  log.emplace_back("focus");
  return log;
}

std::string op_name(const std::string& entry) { return entry.substr(0, entry.find('(')); }

TEST(TruncateToI32, TruncatesTowardZeroAndClamps) {
  struct Case {
    double in;
    std::int32_t out;
  };
  for (const Case& c : std::vector<Case>{
           {378.4, 378},
           {395.99, 395},
           {-1.7, -1},
           {-0.2, 0},
           {0.0, 0},
           {2147483646.9, 2147483646},
           {3e9, kI32Max},
           {-3e9, kI32Min},
           {std::numeric_limits<double>::infinity(), kI32Max},
           {-std::numeric_limits<double>::infinity(), kI32Min},
           {std::nan(""), 0},
       }) {
    EXPECT_EQ(truncate_to_i32(c.in), c.out) << c.in;
  }
}

TEST(CompactPosition, NearTheBottomRightCornerOfTheFullDisplay) {
  struct Case {
    DisplayInfo display;
    PhysicalPosition expected;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 0, 1920, 1080, 1.0}, {1576, 720}},
           {{0, 0, 2880, 1620, 1.5}, {2364, 1080}},
           // 344 × 1.1 = 378.4 and 360 × 1.1 = 396: truncated, not rounded.
           {{0, 0, 1920, 1080, 1.1}, {1920 - 378, 1080 - 396}},
           // A second display to the right, and one to the left and above the primary one.
           {{1920, 0, 2560, 1440, 1.0}, {1920 + 2560 - 344, 1440 - 360}},
           {{-1280, -200, 1280, 1024, 1.0}, {-344, 1024 - 200 - 360}},
           {{0, 0, 3840, 2160, 2.0}, {3840 - 688, 2160 - 720}},
           // A scale that is not a number counts as a zero distance.
           {{0, 0, 1920, 1080, std::nan("")}, {1920, 1080}},
           // Sums that would leave the 32-bit range are clamped to it, not wrapped.
           {{kI32Max - 10, 0, 4000000000u, 100, 1.0}, {kI32Max, -260}},
           {{0, 0, 1920, 1080, 1e12}, {1920 - kI32Max, 1080 - kI32Max}},
       }) {
    EXPECT_EQ(compact_position(c.display), c.expected)
        << c.display.x << "," << c.display.y << " " << c.display.width << "x" << c.display.height
        << " @" << c.display.scale;
  }
}

TEST(SetWipeMode, EnteringRunsTheOperationsInOrderAndSavesTheNormalGeometry) {
  FakeWindow window;
  window.size = {1000, 700};
  window.position = {120, 90};
  WipeState state;
  ASSERT_TRUE(set_wipe_mode(window, state, true));
  EXPECT_EQ(window.log, kEnterLog);
  EXPECT_EQ(state.peek().value(), (SavedGeometry{{1000, 700}, {120, 90}}));
  EXPECT_FALSE(window.resizable);
  EXPECT_FALSE(window.decorated);
  EXPECT_FALSE(window.shadow);
  EXPECT_TRUE(window.always_on_top);
  EXPECT_TRUE(window.all_workspaces);
  EXPECT_EQ(window.min_logical, (std::pair<double, double>{240, 200}));
  EXPECT_EQ(window.focus_count, 1);
}

TEST(SetWipeMode, CompactGeometryFollowsTheDisplayScale) {
  struct Case {
    DisplayInfo display;
    PhysicalPosition position;
    PhysicalSize size;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 0, 1920, 1080, 1.0}, {1576, 720}, {320, 264}},
           {{0, 0, 2880, 1620, 1.5}, {2364, 1080}, {480, 396}},
           {{0, 0, 1920, 1080, 1.1}, {1542, 684}, {352, 290}},
       }) {
    FakeWindow window;
    window.displays = {c.display};
    WipeState state;
    ASSERT_TRUE(set_wipe_mode(window, state, true));
    EXPECT_EQ(window.position, c.position) << "scale " << c.display.scale;
    EXPECT_EQ(window.size, c.size) << "scale " << c.display.scale;
  }
}

TEST(SetWipeMode, LeavingRestoresTheSavedGeometryInOrder) {
  FakeWindow window;
  WipeState state;
  ASSERT_TRUE(state.save({{1111, 777}, {-5, 33}}));
  ASSERT_TRUE(set_wipe_mode(window, state, false));
  EXPECT_EQ(window.log,
            leave_log({"set_inner_size_physical(1111, 777)", "set_outer_position(-5, 33)"}));
  EXPECT_FALSE(state.peek().value().has_value()) << "the saved geometry is taken out";
  EXPECT_TRUE(window.resizable);
  EXPECT_TRUE(window.decorated);
  EXPECT_TRUE(window.shadow);
  EXPECT_FALSE(window.always_on_top);
  EXPECT_FALSE(window.all_workspaces);
  EXPECT_EQ(window.min_logical, (std::pair<double, double>{640, 480}));
}

TEST(SetWipeMode, RoundTripRestoresTheExactGeometry) {
  const std::vector<DisplayInfo> two_displays = {{0, 0, 1920, 1080, 1.0},
                                                 {1920, -300, 2880, 1620, 1.5}};
  struct Case {
    PhysicalSize size;
    PhysicalPosition position;
    PhysicalPosition compact;
  };
  for (const Case& c : std::vector<Case>{
           {{1001, 613}, {37, 59}, {1576, 720}},
           // Moved to the second display, which has another scale factor.
           {{1441, 901}, {2500, 10}, {1920 + 2880 - 516, -300 + 1620 - 540}},
       }) {
    FakeWindow window;
    window.displays = two_displays;
    window.size = c.size;
    window.position = c.position;
    WipeState state;
    ASSERT_TRUE(set_wipe_mode(window, state, true));
    EXPECT_EQ(window.position, c.compact);
    ASSERT_TRUE(set_wipe_mode(window, state, false));
    EXPECT_EQ(window.size, c.size);
    EXPECT_EQ(window.position, c.position);
    EXPECT_TRUE(window.decorated);
  }
}

TEST(SetWipeMode, LeavingWithoutEnteringGivesACentredNormalWindow) {
  FakeWindow window;
  window.size = {500, 400};
  window.position = {3, 4};
  WipeState state;
  ASSERT_TRUE(set_wipe_mode(window, state, false));
  EXPECT_EQ(window.log, leave_log({"set_inner_size_logical(960, 600)", "center"}));
  EXPECT_EQ(window.size, (PhysicalSize{960, 600}));
  EXPECT_EQ(window.position, (PhysicalPosition{480, 240}));
  EXPECT_TRUE(window.decorated);
  EXPECT_TRUE(window.resizable);
}

TEST(SetWipeMode, EnteringTwiceThenLeavingKeepsTheFirstCompactGeometry) {
  FakeWindow window;
  WipeState state;
  ASSERT_TRUE(set_wipe_mode(window, state, true));
  ASSERT_TRUE(set_wipe_mode(window, state, true));
  EXPECT_EQ(state.peek().value(), (SavedGeometry{{320, 264}, {1576, 720}}));
  ASSERT_TRUE(set_wipe_mode(window, state, false));
  EXPECT_EQ(window.size, (PhysicalSize{320, 264}));
  EXPECT_EQ(window.position, (PhysicalPosition{1576, 720}));
  EXPECT_TRUE(window.decorated);
  EXPECT_TRUE(window.resizable);
  EXPECT_FALSE(window.always_on_top);
}

TEST(SetWipeMode, EnteringStopsAtTheFirstFailingOperation) {
  const SavedGeometry earlier{{1, 2}, {3, 4}};
  for (std::size_t i = 0; i < kEnterLog.size(); ++i) {
    const std::string op = op_name(kEnterLog[i]);
    FakeWindow window;
    window.fail_on(op, op + " went wrong");
    WipeState state;
    ASSERT_TRUE(state.save(earlier));
    auto result = set_wipe_mode(window, state, true);
    ASSERT_FALSE(result) << op;
    EXPECT_EQ(result.error().message, op + " went wrong");
    EXPECT_EQ(window.log, std::vector<std::string>(kEnterLog.begin(), kEnterLog.begin() + i + 1))
        << op;
    // The geometry is saved after both reads succeeded, and kept whatever fails later.
    const bool read_failed = op == "inner_size" || op == "outer_position";
    const SavedGeometry read_now{{960, 600}, {100, 80}};
    EXPECT_EQ(state.peek().value(), read_failed ? earlier : read_now) << op;
  }
}

TEST(SetWipeMode, LeavingStopsAtTheFirstFailingOperation) {
  for (bool saved : {true, false}) {
    const auto full =
        saved ? leave_log({"set_inner_size_physical(1000, 700)", "set_outer_position(50, 60)"})
              : leave_log({"set_inner_size_logical(960, 600)", "center"});
    for (std::size_t i = 0; i < full.size(); ++i) {
      const std::string op = op_name(full[i]);
      FakeWindow window;
      window.fail_on(op, "cannot " + op);
      WipeState state;
      if (saved) {
        ASSERT_TRUE(state.save({{1000, 700}, {50, 60}}));
      }
      auto result = set_wipe_mode(window, state, false);
      ASSERT_FALSE(result) << op;
      EXPECT_EQ(result.error().message, "cannot " + op);
      EXPECT_EQ(window.log, std::vector<std::string>(full.begin(), full.begin() + i + 1)) << op;
      EXPECT_FALSE(state.peek().value().has_value()) << "taken out before the first operation";
    }
  }
}

TEST(SetWipeMode, WithoutADisplayTheCompactWindowStaysWhereTheResizeLeftIt) {
  FakeWindow window;
  window.displays.clear();
  window.position = {40, 50};
  WipeState state;
  ASSERT_TRUE(set_wipe_mode(window, state, true));
  auto expected = kEnterLog;
  expected.erase(expected.end() - 2);  // no set_outer_position
  EXPECT_EQ(window.log, expected);
  EXPECT_EQ(window.position, (PhysicalPosition{40, 50}));
  EXPECT_EQ(window.size, (PhysicalSize{320, 264}));
}

TEST(SetWipeMode, PoisonedLockFailsBeforeTheWindowChanges) {
  WipeState state;
  EXPECT_THROW(state.with_saved([](std::optional<SavedGeometry>& saved) {
    saved = SavedGeometry{{7, 7}, {7, 7}};
    throw std::runtime_error("failed while holding the lock");
  }),
               std::runtime_error);

  FakeWindow entering;
  auto entered = set_wipe_mode(entering, state, true);
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error().message, "poisoned lock: another task failed inside");
  EXPECT_EQ(entering.log, (std::vector<std::string>{"inner_size", "outer_position"}))
      << "only the reads ran";

  FakeWindow leaving;
  auto left = set_wipe_mode(leaving, state, false);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message, "poisoned lock: another task failed inside");
  EXPECT_TRUE(leaving.log.empty());
}

class SetWipeModeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    register_window_mode_commands(registry, HostServices{.wipe_state = &state});
  }
  Result<json> call(const json& args, platform::WindowOps* target) {
    Result<json> answer = fail("no answer");
    registry.dispatch("set_wipe_mode", args, Invocation{target},
                      [&](Result<json> r) { answer = std::move(r); });
    return answer;
  }
  CommandRegistry registry;
  WipeState state;
  FakeWindow window;
};

TEST_F(SetWipeModeCommand, SwitchesTheInvokingWindowAndAnswersNull) {
  auto on = call({{"enabled", true}}, &window);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_TRUE(on->is_null());
  EXPECT_TRUE(window.always_on_top);
  auto off = call({{"enabled", false}}, &window);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_TRUE(off->is_null());
  EXPECT_EQ(window.position, (PhysicalPosition{100, 80}));
}

TEST_F(SetWipeModeCommand, BadArgumentsFailWithoutTouchingTheWindow) {
  for (const json& args : {json::object(), json{{"enabled", "true"}}, json{{"enabled", 1}},
                           json{{"enabled", nullptr}}}) {
    auto answer = call(args, &window);
    ASSERT_FALSE(answer) << args.dump();
    EXPECT_NE(answer.error().message.find("enabled"), std::string::npos) << args.dump();
    EXPECT_NE(answer.error().message.find("set_wipe_mode"), std::string::npos) << args.dump();
  }
  EXPECT_TRUE(window.log.empty());
}

TEST_F(SetWipeModeCommand, FailuresReachTheCallerUnchanged) {
  window.fail_on("set_decorations", "the window manager said no");
  auto answer = call({{"enabled", true}}, &window);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "the window manager said no");

  auto without_window = call({{"enabled", true}}, nullptr);
  ASSERT_FALSE(without_window);
  EXPECT_EQ(without_window.error().message, "window is not available");
}

}  // namespace
}  // namespace selka
