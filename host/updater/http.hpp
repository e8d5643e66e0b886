#pragma once
// HTTP GET for the update channel: bounded by a time-out, TLS verified, redirects only to
// https, and the body handed over as it arrives so the caller can report progress. One
// transport per platform: libcurl on Linux (http.cpp), WinHTTP on Windows
// (platform/windows/http_winhttp.cpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace selka::updater {

struct HttpRequest {
  std::string url;
  long timeout_ms = 30000;
  std::string user_agent;
  std::size_t max_bytes = 0;  // 0: no limit
  // Called once before the first byte of the body (or at the end for an empty body), with the
  // announced length when the server sent one.
  std::function<void(std::optional<std::uint64_t>)> on_start;
  // Called for every piece of the body as it arrives.
  std::function<void(std::string_view)> on_data;
};

struct HttpResponse {
  long status = 0;
};

Result<HttpResponse> http_get(const HttpRequest& request);

// The scheme and host of `url` as the transport itself reads them, so that a rule about the
// address judges the host the transport would connect to. An error for what it cannot parse.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
};
Result<UrlParts> split_url(std::string_view url);

}  // namespace selka::updater
