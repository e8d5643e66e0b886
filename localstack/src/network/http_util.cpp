#include "network/http_util.hpp"

#include <algorithm>
#include <cctype>

namespace localstack {

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::optional<std::string> url_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hexval(text[i + 1]);
      int lo = hexval(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Params parse_params(std::string_view text) {
  Params out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    std::string_view item = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      auto name = url_decode(item.substr(0, eq));
      auto value = url_decode(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
      if (name && value) out.emplace_back(std::move(*name), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::optional<std::string> param(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

Target split_target(std::string_view target) {
  Target t;
  auto q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) t.query = parse_params(target.substr(q + 1));
  return t;
}

std::string append_query(const std::string& url, const std::string& name, const std::string& value) {
  auto hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  char sep = base.find('?') == std::string::npos ? '?' : '&';
  if (!base.empty() && (base.back() == '?' || base.back() == '&')) sep = '\0';
  if (sep) base.push_back(sep);
  return base + url_encode(name) + "=" + url_encode(value) + fragment;
}

namespace {
Response make(const Request& req, http::status status) {
  Response res{status, req.version()};
  res.set(http::field::server, "selka-localstack");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  return res;
}
}  // namespace

Response json_response(const Request& req, http::status status, const nlohmann::json& body) {
  Response res = make(req, status);
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.body() = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  res.prepare_payload();
  return res;
}

Response html_response(const Request& req, http::status status, std::string html) {
  Response res = make(req, status);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  res.set("X-Frame-Options", "DENY");
  res.body() = std::move(html);
  res.prepare_payload();
  return res;
}

Response redirect_response(const Request& req, const std::string& location, std::string html) {
  Response res = html.empty() ? make(req, http::status::found) : html_response(req, http::status::found, std::move(html));
  res.set(http::field::location, location);
  res.prepare_payload();
  return res;
}

Response empty_response(const Request& req, http::status status) {
  Response res = make(req, status);
  res.prepare_payload();
  return res;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

namespace {
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return a == "*" || a == origin; });
}
}  // namespace

bool apply_cors(const Request& req, Response& res, const std::vector<std::string>& allowed_origins,
                std::string_view expose_headers) {
  auto it = req.find(http::field::origin);
  res.set(http::field::vary, "Origin");
  if (it == req.end()) return true;
  std::string_view origin = it->value();
  if (!origin_allowed(origin, allowed_origins)) return false;
  res.set(http::field::access_control_allow_origin, origin);
  if (!expose_headers.empty()) res.set(http::field::access_control_expose_headers, expose_headers);
  return true;
}

Response preflight_response(const Request& req, const std::vector<std::string>& allowed_origins, std::string_view methods,
                            std::string_view headers) {
  auto it = req.find(http::field::origin);
  if (it == req.end() || !origin_allowed(it->value(), allowed_origins)) {
    Response res = empty_response(req, http::status::forbidden);
    res.set(http::field::vary, "Origin");
    return res;
  }
  Response res = empty_response(req, http::status::no_content);
  res.set(http::field::access_control_allow_origin, it->value());
  res.set(http::field::access_control_allow_methods, methods);
  res.set(http::field::access_control_allow_headers, headers);
  res.set(http::field::access_control_max_age, "600");
  res.set(http::field::vary, "Origin");
  return res;
}

std::optional<std::string> bearer_token(const Request& req) {
  auto it = req.find(http::field::authorization);
  if (it == req.end()) return std::nullopt;
  std::string_view v = it->value();
  if (v.size() < 7) return std::nullopt;
  std::string scheme(v.substr(0, 7));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "bearer ") return std::nullopt;
  std::string_view token = v.substr(7);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace localstack
