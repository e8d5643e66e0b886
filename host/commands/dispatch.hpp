#pragma once
// The IPC channel's request handling, free of any display: parse the page's request, apply the
// access rules, run the command and wrap its answer in the reply envelope. The shell only
// carries the text in and the reply out.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "commands/registry.hpp"

namespace selka {

// Receives the reply envelope, {"ok":true,"value":…} or {"ok":false,"error":"…"}, as JSON text.
// Called exactly once per request, on whatever thread the command finished.
using ReplySink = std::function<void(std::string reply)>;

std::string reply_envelope(const Result<json>& result);

// The longest request text the host reads (the page's channel script holds requests to the same).
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;

// Handles one request text, {"cmd": name, "args": {…}}, sent by the document at `document_uri`.
// A request from any document but the app's own, malformed requests, unknown commands and shell
// commands the access rules do not grant are answered with an error before any handler runs; a
// foreign document's request also leaves a warning on standard error naming its address.
// Answers the name of the command handed to the registry, or an empty string when the request was
// refused before that, so that a caller can trace by command without reading the request text.
std::string dispatch_request(const CommandRegistry& commands, std::string_view text,
                             std::string_view document_uri, const Invocation& from,
                             ReplySink reply);

}  // namespace selka
