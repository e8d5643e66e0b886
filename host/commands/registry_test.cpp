#include <gtest/gtest.h>

#include "commands/host_commands.hpp"
#include "commands/registry.hpp"
#include "window_modes/wipe_mode.hpp"

namespace selka {
namespace {

Result<json> call(const CommandRegistry& r, std::string_view name, const json& args) {
  std::optional<Result<json>> out;
  r.dispatch(name, args, Invocation{}, [&](Result<json> res) { out = std::move(res); });
  EXPECT_TRUE(out.has_value()) << "dispatch must always answer";
  return out.value_or(fail("no answer"));
}

TEST(CommandRegistry, UnknownCommandIsRejectedNotDropped) {
  CommandRegistry r;
  auto res = call(r, "no_such_command", json::object());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "command no_such_command not found");
}

TEST(CommandRegistry, ThrowingHandlerBecomesAnErrorReply) {
  CommandRegistry r;
  r.add("boom", [](const json&, const Invocation&) -> Result<json> {
    throw std::runtime_error("exploded");
  });
  auto res = call(r, "boom", json::object());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "command boom failed: exploded");
}

TEST(CommandRegistry, ArgumentErrorsNameTheArgumentAndTheCommand) {
  struct Case {
    json args;
    bool ok;
  };
  const Case cases[] = {
      {json::object(), false},         {json{{"enabled", "true"}}, false},
      {json{{"enabled", 1}}, false},   {json{{"enabled", nullptr}}, false},
      {json{{"enabled", true}}, true}, {json{{"enabled", false}}, true},
  };
  CommandRegistry r;
  WipeState wipe;
  register_window_mode_commands(r, HostServices{.wipe_state = &wipe});
  for (const auto& c : cases) {
    auto res = call(r, "set_wipe_menu_mode", c.args);
    EXPECT_EQ(res.has_value(), c.ok) << c.args.dump();
    if (res) {
      EXPECT_TRUE(res->is_null());
    } else {
      EXPECT_NE(res.error().message.find("`enabled`"), std::string::npos);
      EXPECT_NE(res.error().message.find("set_wipe_menu_mode"), std::string::npos);
    }
  }
}

TEST(CommandRegistry, QuitAppAnswersNullAndRequestsExit) {
  CommandRegistry r;
  int requests = 0;
  register_app_commands(r, HostServices{.request_exit = [&] {
                          ++requests;
                          return true;
                        }});
  auto res = call(r, "quit_app", json::object());
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->is_null());
  EXPECT_EQ(requests, 1);
}

TEST(CommandRegistry, AsyncHandlersMayAnswerLater) {
  CommandRegistry r;
  Responder saved;
  r.add_async("later", [&](const json&, const Invocation&, Responder respond) {
    saved = std::move(respond);
  });
  std::optional<Result<json>> out;
  r.dispatch("later", json::object(), Invocation{},
             [&](Result<json> res) { out = std::move(res); });
  EXPECT_FALSE(out);
  saved(json::array({1}));
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, json::array({1}));
}

}  // namespace
}  // namespace selka
