#pragma once
// What the host accepts from outside as a URL: the links the page asks the desktop to open, and
// the deep links a second start hands over. Both are parsed here, not prefix-matched, so that a
// look-alike (`http:\\host`, `pavochat://evil.example/callback`) is told apart from the real thing.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace selka {

// Longest URL the opener or the deep-link handler takes; real ones are far shorter.
inline constexpr std::size_t kMaxUrlBytes = 8 * 1024;

// `url` when the desktop may open it: a well-formed http or https URL with a host, or a mailto:
// or tel: link with an address. The error names what is wrong, never the URL itself, which may
// be huge or hostile.
Result<std::string> checked_opener_url(std::string_view url);

// `url` when it is the sign-in callback the companion web page sends: pavochat://auth/callback,
// optionally with a query of name=value parameters, no fragment.
std::optional<std::string> auth_callback_link(std::string_view url);

// A URL fit for a log line: its scheme, host and path, without user information, query or
// fragment (which can carry codes and tokens), shortened to a readable length.
std::string url_for_log(std::string_view url);

}  // namespace selka
