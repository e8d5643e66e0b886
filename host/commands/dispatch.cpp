#include "commands/dispatch.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "config/access_rules.hpp"
#include "config/app_document.hpp"
#include "core/url_rules.hpp"

namespace selka {

std::string reply_envelope(const Result<json>& result) {
  json out = result ? json{{"ok", true}, {"value", *result}}
                    : json{{"ok", false}, {"error", result.error().message}};
  return out.dump(-1, ' ', true, json::error_handler_t::replace);
}

namespace {

Result<json> refusal(std::string_view cmd) {
  return fail(fmt::format("{} not allowed. Command not found or not permitted", cmd));
}

}  // namespace

std::string dispatch_request(const CommandRegistry& commands, std::string_view text,
                             std::string_view document_uri, const Invocation& from,
                             ReplySink reply) {
  auto respond = [reply = std::move(reply)](Result<json> result) { reply(reply_envelope(result)); };
  // No command takes more than a few kilobytes; a huge text is not worth parsing.
  if (text.size() > kMaxRequestBytes) {
    respond(fail("command request too large (more than 1 MiB)"));
    return {};
  }
  json request = json::parse(text, nullptr, false);
  const bool well_formed =
      request.is_object() && request.contains("cmd") && request["cmd"].is_string();
  // The channel belongs to the app's document alone: a page the view was somehow taken to (a
  // blank page, anything not packed into the app) is answered with the refusal, whatever it asks.
  if (!config::is_app_document(document_uri)) {
    const std::string cmd = well_formed ? request["cmd"].get<std::string>() : "command";
    std::fprintf(stderr, "[ipc] refused %s from a document that is not the app's: %s\n",
                 url_for_log(cmd).c_str(), url_for_log(document_uri).c_str());
    respond(refusal(cmd));
    return {};
  }
  if (!well_formed) {
    respond(fail("malformed command request"));
    return {};
  }
  auto cmd = request["cmd"].get<std::string>();
  const json args = request.contains("args") ? request["args"] : json::object();
  if (config::is_shell_command(cmd) && !config::shell_command_allowed(cmd)) {
    respond(refusal(cmd));
    return {};
  }
  commands.dispatch(cmd, args, from, respond);
  return cmd;
}

}  // namespace selka
