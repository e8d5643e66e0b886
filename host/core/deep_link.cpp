#include "core/deep_link.hpp"

#include <cctype>

#include "core/url_rules.hpp"

namespace selka {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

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
  // Command-line arguments are bytes; only text can travel in the event's JSON payload.
  if (!is_utf8(argv[1])) return std::nullopt;
  auto s = url_scheme(argv[1]);
  if (!s || *s != scheme) return std::nullopt;
  return argv[1];
}

std::optional<std::string> sign_in_link_from_command_line(
    const std::vector<std::string>& argv, std::string_view scheme,
    const std::function<void(const std::string& link_for_log)>& dropped) {
  auto link = deep_link_from_command_line(argv, scheme);
  if (!link) return std::nullopt;
  if (auto callback = auth_callback_link(*link)) return callback;
  if (dropped) dropped(url_for_log(*link));
  return std::nullopt;
}

}  // namespace selka
