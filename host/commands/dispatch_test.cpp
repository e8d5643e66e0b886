// The channel's rules, checked on request text exactly as the page sends it.
#include <gtest/gtest.h>

#include <optional>

#include "commands/dispatch.hpp"

namespace selka {
namespace {

constexpr std::string_view kAppDocument = "selka://app/index.html";

// Every reply is the envelope, parsed back for the checks.
json send(const CommandRegistry& r, std::string_view text,
          std::string_view document = kAppDocument) {
  std::optional<std::string> reply;
  int replies = 0;
  dispatch_request(r, text, document, Invocation{}, [&](std::string out) {
    reply = std::move(out);
    ++replies;
  });
  EXPECT_EQ(replies, 1) << "every request is answered exactly once: " << text;
  return json::parse(reply.value_or("null"));
}

json error_reply(std::string message) { return json{{"ok", false}, {"error", std::move(message)}}; }

TEST(DispatchRequest, NamesTheCommandItDispatched) {
  CommandRegistry r;
  r.add("capture_frames", [](const json&, const Invocation&) -> Result<json> { return nullptr; });
  auto name = [&](std::string_view text, std::string_view document = kAppDocument) {
    return dispatch_request(r, text, document, Invocation{}, [](std::string) {});
  };
  // Only the parsed request names it: a command name inside another's arguments is not one.
  EXPECT_EQ(name(R"({"cmd":"capture_frames","args":{}})"), "capture_frames");
  EXPECT_EQ(name(R"({"cmd":"quit_app","args":{"note":"\"capture_frames"}})"), "quit_app");
  EXPECT_EQ(name(R"({"cmd":"capture_frames"})", "about:blank"), "");
  EXPECT_EQ(name("not json"), "");
  EXPECT_EQ(name(R"({"cmd":"plugin:window|close"})"), "");
}

TEST(DispatchRequest, RejectsWithoutRunningAHandler) {
  CommandRegistry r;
  int runs = 0;
  auto counting = [&runs](const json&, const Invocation&) -> Result<json> {
    ++runs;
    return nullptr;
  };
  // Registered, but the access rules grant it to no page.
  r.add("plugin:window|set_size", counting);
  r.add("plugin:updater|check", counting);

  struct Case {
    std::string_view text;
    json reply;
  };
  const Case cases[] = {
      {R"({"cmd":"no_such_command","args":{}})", error_reply("command no_such_command not found")},
      {R"({"cmd":"plugin:window|set_size","args":{"width":1}})",
       error_reply("plugin:window|set_size not allowed. Command not found or not permitted")},
      {R"({"cmd":"plugin:window|close"})",
       error_reply("plugin:window|close not allowed. Command not found or not permitted")},
      {"", error_reply("malformed command request")},
      {"not json", error_reply("malformed command request")},
      {R"(["plugin:updater|check"])", error_reply("malformed command request")},
      {R"({"args":{}})", error_reply("malformed command request")},
      {R"({"cmd":42})", error_reply("malformed command request")},
      {R"({"cmd":"plugin:updater|check")", error_reply("malformed command request")},
  };
  for (const auto& c : cases) EXPECT_EQ(send(r, c.text), c.reply) << c.text;
  const std::string huge = R"({"cmd":"plugin:updater|check","args":{"x":")" +
                           std::string(kMaxRequestBytes, 'a') + "\"}}";
  EXPECT_EQ(send(r, huge), error_reply("command request too large (more than 1 MiB)"));
  EXPECT_EQ(runs, 0);
}

TEST(DispatchRequest, AnswersOnlyTheAppsOwnDocument) {
  CommandRegistry r;
  int runs = 0;
  r.add("auth_storage_get", [&runs](const json&, const Invocation&) -> Result<json> {
    ++runs;
    return "the session";
  });
  const std::string_view foreign[] = {
      "about:blank",
      "about:srcdoc",
      "",
      "https://example.com/",
      "data:text/html,<p>x</p>",
      "selka://app.evil/index.html",
      "selka://appx/index.html",
      "http://app/index.html",
  };
  for (auto document : foreign) {
    EXPECT_EQ(send(r, R"({"cmd":"auth_storage_get","args":{"key":"sb-127-auth-token"}})", document),
              error_reply("auth_storage_get not allowed. Command not found or not permitted"))
        << document;
    EXPECT_EQ(send(r, "not json", document),
              error_reply("command not allowed. Command not found or not permitted"))
        << document;
  }
  EXPECT_EQ(runs, 0);
  for (auto document : {"selka://app/index.html", "selka://app/", "selka://app/index.html?x#y"}) {
    EXPECT_EQ(send(r, R"({"cmd":"auth_storage_get"})", document),
              (json{{"ok", true}, {"value", "the session"}}))
        << document;
  }
}

TEST(DispatchRequest, GrantedAndOwnCommandsRunAndAnswerTheirValue) {
  CommandRegistry r;
  r.add("plugin:app|name",
        [](const json&, const Invocation&) -> Result<json> { return "Selka Rezi"; });
  r.add("echo", [](const json& args, const Invocation&) -> Result<json> { return args; });

  EXPECT_EQ(send(r, R"({"cmd":"plugin:app|name"})"), (json{{"ok", true}, {"value", "Selka Rezi"}}));
  EXPECT_EQ(send(r, R"({"cmd":"echo","args":{"a":[1,"ü"]}})"),
            (json{{"ok", true}, {"value", {{"a", {1, "ü"}}}}}));
  // Arguments that are not an object reach the handler as an empty object.
  EXPECT_EQ(send(r, R"({"cmd":"echo","args":[1]})"),
            (json{{"ok", true}, {"value", json::object()}}));
}

TEST(DispatchRequest, HandlerErrorsBecomeErrorReplies) {
  CommandRegistry r;
  r.add("refuses", [](const json&, const Invocation&) -> Result<json> {
    return fail("the keyring is locked");
  });
  r.add("throws", [](const json&, const Invocation&) -> Result<json> {
    throw std::runtime_error("exploded");
  });
  r.add("needs_flag", [](const json& args, const Invocation&) -> Result<json> {
    auto on = arg_bool(args, "enabled", "needs_flag");
    if (!on) return std::unexpected(on.error());
    return *on;
  });

  struct Case {
    std::string_view text;
    json reply;
  };
  const Case cases[] = {
      {R"({"cmd":"refuses"})", error_reply("the keyring is locked")},
      {R"({"cmd":"throws"})", error_reply("command throws failed: exploded")},
      {R"({"cmd":"needs_flag","args":{}})",
       error_reply("invalid args `enabled` for command `needs_flag`: command needs_flag missing "
                   "required key enabled")},
      {R"({"cmd":"needs_flag","args":{"enabled":"yes"}})",
       error_reply("invalid args `enabled` for command `needs_flag`: invalid type: string, "
                   "expected a boolean")},
      {R"({"cmd":"needs_flag","args":{"enabled":true}})", json{{"ok", true}, {"value", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(send(r, c.text), c.reply) << c.text;
}

TEST(DispatchRequest, AsyncCommandsAnswerThroughTheSinkLater) {
  CommandRegistry r;
  Responder parked;
  r.add_async("later", [&parked](const json&, const Invocation&, Responder respond) {
    parked = std::move(respond);
  });
  std::optional<std::string> reply;
  dispatch_request(r, R"({"cmd":"later"})", kAppDocument, Invocation{},
                   [&](const std::string& out) { reply = out; });
  EXPECT_FALSE(reply);
  ASSERT_TRUE(parked);
  parked(json{{"done", true}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply), (json{{"ok", true}, {"value", {{"done", true}}}}));
}

TEST(DispatchRequest, InvalidTextInAValueIsReplacedNotFatal) {
  CommandRegistry r;
  r.add("bad_utf8", [](const json&, const Invocation&) -> Result<json> {
    return std::string(
        "a\xff"
        "b");
  });
  EXPECT_EQ(send(r, R"({"cmd":"bad_utf8"})"), (json{{"ok", true},
                                                    {"value",
                                                     "a\xEF\xBF\xBD"
                                                     "b"}}));
}

}  // namespace
}  // namespace selka
