#include "core/url_rules.hpp"

#include <fmt/format.h>

#include <charconv>

#include "config/access_rules.hpp"
#include "core/deep_link.hpp"

namespace selka {

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_unreserved(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// True when every character of `text` is `allowed` or part of a valid %XX escape.
template <typename Pred>
bool all_chars(std::string_view text, Pred allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
    } else if (!allowed(text[i])) {
      return false;
    }
  }
  return true;
}

// pchar plus '/' and '?': what a path, query or fragment may hold.
bool is_path_char(char c) {
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?';
}

bool valid_port(std::string_view port) {
  if (port.empty()) return true;  // "host:" is allowed and means the default port
  if (port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // An IP literal: hex digits, colons and dots between brackets.
    if (host.size() < 3 || host.back() != ']') return false;
    for (char c : host.substr(1, host.size() - 2)) {
      if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    return true;
  }
  return all_chars(host, [](char c) { return is_unreserved(c) || is_sub_delim(c); });
}

// scheme://authority[/path][?query][#fragment] with a host; `rest` is what follows "scheme:".
bool valid_hierarchical(std::string_view rest) {
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    if (!all_chars(userinfo,
                   [](char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':'; }))
      return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!valid_host(host) || !valid_port(port)) return false;
  const auto hash = tail.find('#');
  return all_chars(tail.substr(0, hash), is_path_char) &&
         (hash == std::string_view::npos || all_chars(tail.substr(hash + 1), is_path_char));
}

// mailto: and tel: carry an address right after the colon, never an authority.
bool valid_opaque(std::string_view rest) {
  if (rest.empty() || rest.front() == '/') return false;
  return all_chars(rest, [](char c) { return is_path_char(c) && c != '#'; });
}

// name=value pairs joined by '&'; names are plain words, values any URI text.
bool valid_query(std::string_view query) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    if (name.empty() ||
        !all_chars(name, [](char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }))
      return false;
    if (eq != std::string_view::npos &&
        !all_chars(pair.substr(eq + 1), [](char c) { return is_path_char(c) && c != '&'; }))
      return false;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return true;
}

}  // namespace

Result<std::string> checked_opener_url(std::string_view url) {
  if (url.size() > kMaxUrlBytes) {
    return fail(fmt::format("the URL is too long to open (more than {} bytes)", kMaxUrlBytes));
  }
  auto scheme = url_scheme(url);
  if (!scheme) return fail("not a URL");
  if (!config::opener_scheme_allowed(*scheme)) {
    return fail(fmt::format("opening {}: URLs are not allowed", *scheme));
  }
  const std::string_view rest = url.substr(scheme->size() + 1);
  const bool web = *scheme == "http" || *scheme == "https";
  if (web ? !valid_hierarchical(rest) : !valid_opaque(rest)) {
    return fail(fmt::format("not a well-formed {}: URL", *scheme));
  }
  return std::string(url);
}

std::optional<std::string> auth_callback_link(std::string_view url) {
  if (url.size() > kMaxUrlBytes) return std::nullopt;
  auto scheme = url_scheme(url);
  if (!scheme || *scheme != "pavochat") return std::nullopt;
  std::string_view rest = url.substr(scheme->size() + 1);
  constexpr std::string_view kCallback = "//auth/callback";
  if (!rest.starts_with(kCallback)) return std::nullopt;
  rest.remove_prefix(kCallback.size());
  if (rest.empty()) return std::string(url);
  if (rest.front() != '?' || !valid_query(rest.substr(1))) return std::nullopt;
  return std::string(url);
}

std::string url_for_log(std::string_view url) {
  constexpr std::size_t kShown = 200;
  std::string_view kept = url.substr(0, url.find_first_of("?#"));
  // User information sits between "//" and '@' in the authority.
  std::string out;
  if (const auto slashes = kept.find("//"); slashes != std::string_view::npos) {
    const auto authority_end = kept.find('/', slashes + 2);
    const auto at = kept.substr(0, authority_end).rfind('@');
    if (at != std::string_view::npos && at > slashes) {
      out = std::string(kept.substr(0, slashes + 2)) + std::string(kept.substr(at + 1));
    }
  }
  if (out.empty()) out = std::string(kept);
  if (out.size() > kShown) out = out.substr(0, kShown) + "…";
  // Control characters would break the log line apart.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace selka
