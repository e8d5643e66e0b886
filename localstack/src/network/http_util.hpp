#pragma once
// Helpers shared by the three HTTP services: URL pieces, query and form decoding, JSON replies and
// CORS headers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace localstack {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct RequestContext {
  bool from_loopback = false;
};

using Params = std::vector<std::pair<std::string, std::string>>;

std::string url_encode(std::string_view text);
// Percent-decoding; '+' becomes a space when `plus_is_space` (forms and query strings).
std::optional<std::string> url_decode(std::string_view text, bool plus_is_space = true);
// Splits "a=1&b=2"; pairs that do not decode are dropped.
Params parse_params(std::string_view text);
std::optional<std::string> param(const Params& params, std::string_view name);

struct Target {
  std::string path;
  Params query;
};
Target split_target(std::string_view target);

// Appends `name=value` to a URL, before any fragment, with '?' or '&' as needed.
std::string append_query(const std::string& url, const std::string& name, const std::string& value);

Response json_response(const Request& req, http::status status, const nlohmann::json& body);
Response html_response(const Request& req, http::status status, std::string html);
Response redirect_response(const Request& req, const std::string& location, std::string html = {});
Response empty_response(const Request& req, http::status status);

std::string html_escape(std::string_view text);

// Adds CORS headers when the request's Origin is allowed. Returns false when the request carries
// an Origin that is not allowed.
bool apply_cors(const Request& req, Response& res, const std::vector<std::string>& allowed_origins,
                std::string_view expose_headers = {});
// Answers an OPTIONS preflight: 204 with the allowed methods and headers, or 403 for an origin
// that is not allowed.
Response preflight_response(const Request& req, const std::vector<std::string>& allowed_origins, std::string_view methods,
                            std::string_view headers);

// The token of an "Authorization: Bearer ..." header, if any.
std::optional<std::string> bearer_token(const Request& req);

}  // namespace localstack
