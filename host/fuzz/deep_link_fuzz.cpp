// libFuzzer target: the deep-link test of a handed-over command line. The input is one argument
// (or, after the first NUL, the argument list). A link is accepted only as the single argument
// after the program path, only as UTF-8 without white space or controls, and only with our scheme
// spelled in any case; url_scheme must agree with the scheme it reports.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/deep_link.hpp"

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
  return 0;
}
