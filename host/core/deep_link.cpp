#include "core/deep_link.hpp"

#include <cctype>

namespace selka {

std::optional<std::string> url_scheme(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool ok =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(std::tolower(c));
  }
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  return scheme;
}

std::optional<std::string> deep_link_from_command_line(const std::vector<std::string>& argv,
                                                       std::string_view scheme) {
  if (argv.size() != 2) return std::nullopt;
  auto s = url_scheme(argv[1]);
  if (!s || *s != scheme) return std::nullopt;
  return argv[1];
}

}  // namespace selka
