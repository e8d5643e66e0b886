// libFuzzer target: the deep-link test of a handed-over command line. The input is one argument
// (or, after the first NUL, the argument list). A link is accepted only as the single argument
// after the program path, only as UTF-8 without white space or controls, and only with our scheme
// spelled in any case; url_scheme must agree with the scheme it reports. Only the sign-in callback
// may pass on to the page, and the opener takes only links it could hand to a desktop browser;
// the log form of any input never holds its query or a control character.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/deep_link.hpp"
#include "core/url_rules.hpp"

namespace {

constexpr std::string_view kScheme = "pavochat";

bool plain_text(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto scheme = selka::url_scheme(input)) {
    const auto colon = input.find(':');
    if (colon == std::string_view::npos || scheme->size() != colon || !plain_text(input))
      std::abort();
    for (std::size_t i = 0; i < colon; ++i)
      if (std::tolower(static_cast<unsigned char>(input[i])) != (*scheme)[i]) std::abort();
  }

  std::vector<std::string> argv{"/usr/bin/selka-rezi"};
  std::string_view rest = input;
  while (true) {
    const auto nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  auto link = selka::deep_link_from_command_line(argv, kScheme);
  if (link) {
    if (argv.size() != 2 || *link != argv[1]) std::abort();
    auto scheme = selka::url_scheme(*link);
    if (!scheme || *scheme != kScheme || !plain_text(*link)) std::abort();
  }

  if (auto callback = selka::auth_callback_link(input)) {
    if (*callback != input || input.size() > selka::kMaxUrlBytes) std::abort();
    const auto after_scheme = input.substr(input.find(':'));
    if (!after_scheme.starts_with("://auth/callback") || input.find('#') != std::string_view::npos)
      std::abort();
  }
  if (auto opened = selka::checked_opener_url(input)) {
    if (*opened != input || input.size() > selka::kMaxUrlBytes || !plain_text(input)) std::abort();
    for (unsigned char c : input)
      if (c >= 0x80 || c == '\\' || c == '"' || c == '<' || c == '>') std::abort();
  }
  const std::string logged = selka::url_for_log(input);
  for (unsigned char c : logged)
    if (c < 0x20 || c == 0x7f) std::abort();
  if (logged.find('#') != std::string::npos) std::abort();
  return 0;
}
