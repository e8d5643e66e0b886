#pragma once
// HTTP GET over libcurl for the update channel: bounded by a time-out, TLS verified, redirects
// only to https, and the body handed over as it arrives so the caller can report progress.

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

}  // namespace selka::updater
