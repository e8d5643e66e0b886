#pragma once
// The IPC channel's request handling, free of any display: parse the page's request, apply the
// access rules, run the command and wrap its answer in the reply envelope. The shell only
// carries the text in and the reply out.

#include <functional>
#include <string>
#include <string_view>

#include "commands/registry.hpp"

namespace selka {

// Receives the reply envelope, {"ok":true,"value":…} or {"ok":false,"error":"…"}, as JSON text.
// Called exactly once per request, on whatever thread the command finished.
using ReplySink = std::function<void(std::string reply)>;

std::string reply_envelope(const Result<json>& result);

// Handles one request text, {"cmd": name, "args": {…}}. Malformed requests, unknown commands and
// shell commands the access rules do not grant are answered with an error before any handler
// runs.
void dispatch_request(const CommandRegistry& commands, std::string_view text,
                      const Invocation& from, ReplySink reply);

}  // namespace selka
