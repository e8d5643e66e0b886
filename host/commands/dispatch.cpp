#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include "config/access_rules.hpp"

namespace selka {

std::string reply_envelope(const Result<json>& result) {
  json out = result ? json{{"ok", true}, {"value", *result}}
                    : json{{"ok", false}, {"error", result.error().message}};
  return out.dump(-1, ' ', true, json::error_handler_t::replace);
}

void dispatch_request(const CommandRegistry& commands, std::string_view text,
                      const Invocation& from, ReplySink reply) {
  auto respond = [reply = std::move(reply)](Result<json> result) { reply(reply_envelope(result)); };
  json request = json::parse(text, nullptr, false);
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    respond(fail("malformed command request"));
    return;
  }
  const auto cmd = request["cmd"].get<std::string>();
  const json args = request.contains("args") ? request["args"] : json::object();
  if (config::is_shell_command(cmd) && !config::shell_command_allowed(cmd)) {
    respond(fail(fmt::format("{} not allowed. Command not found or not permitted", cmd)));
    return;
  }
  commands.dispatch(cmd, args, from, respond);
}

}  // namespace selka
