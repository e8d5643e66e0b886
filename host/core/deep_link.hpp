#pragma once
// Deep links: a second start of the program hands over its command line; when that is the
// program path plus exactly one URL of our scheme, the URL is delivered to the page.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selka {

// The scheme of an absolute URL (lower-cased), or nullopt when `text` is not a URL: a scheme
// must start with a letter, continue with letters, digits, '+', '-' or '.', and be followed by
// ':'; URLs carry no white space or control characters.
std::optional<std::string> url_scheme(std::string_view text);

// The deep link carried by a command line, if any.
std::optional<std::string> deep_link_from_command_line(const std::vector<std::string>& argv,
                                                       std::string_view scheme);

// The sign-in callback a command line carries, if any: only that link reaches the page. Any
// other link of our scheme is dropped, and `dropped` gets it without its query, for the log.
std::optional<std::string> sign_in_link_from_command_line(
    const std::vector<std::string>& argv, std::string_view scheme,
    const std::function<void(const std::string& link_for_log)>& dropped);

}  // namespace selka
