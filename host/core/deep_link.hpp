#pragma once
// Deep links: a second start of the program hands over its command line; when that is the
// program path plus exactly one URL of our scheme, the URL is delivered to the page.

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

}  // namespace selka
