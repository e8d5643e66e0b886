#pragma once
// The HTML pages the services serve, each a file under pages/ compiled in as text, and the small
// template filling that turns one into a reply.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace localstack {

namespace pages {
extern const std::string_view signin_page;          // the stand-in for Google's sign-in: state, email, message
extern const std::string_view signin_expired_page;  // a sign-in flow that is unknown or too old
}  // namespace pages

using PageValues = std::vector<std::pair<std::string_view, std::string_view>>;

// `{{name}}` becomes the value, HTML-escaped; `{{#name}}...{{/name}}` is kept only when the value
// is not empty. A name the page uses without a value is an error, as is an unclosed section.
std::string render_page(std::string_view page, const PageValues& values);

}  // namespace localstack
