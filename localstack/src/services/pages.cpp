#include "services/pages.hpp"

#include <stdexcept>

#include "network/http_util.hpp"

namespace localstack {

namespace {

std::string_view value_of(const PageValues& values, std::string_view name) {
  for (const auto& [key, value] : values)
    if (key == name) return value;
  throw std::logic_error("page value missing: " + std::string(name));
}

}  // namespace

std::string render_page(std::string_view page, const PageValues& values) {
  std::string out;
  out.reserve(page.size() + 256);
  std::size_t pos = 0;
  while (true) {
    auto open = page.find("{{", pos);
    out.append(page.substr(pos, open - pos));
    if (open == std::string_view::npos) return out;
    auto close = page.find("}}", open);
    if (close == std::string_view::npos) throw std::logic_error("unclosed placeholder in page");
    std::string_view tag = page.substr(open + 2, close - open - 2);
    pos = close + 2;
    if (tag.starts_with('#')) {
      std::string_view name = tag.substr(1);
      std::string end_tag = "{{/" + std::string(name) + "}}";
      auto end = page.find(end_tag, pos);
      if (end == std::string_view::npos) throw std::logic_error("unclosed section in page: " + std::string(name));
      // A kept section is filled like the rest of the page; an empty value drops it whole.
      if (!value_of(values, name).empty()) out += render_page(page.substr(pos, end - pos), values);
      pos = end + end_tag.size();
    } else {
      out += html_escape(value_of(values, tag));
    }
  }
}

}  // namespace localstack
