#pragma once
// What the HTTP sessions ask of each listener's service: a first look at the request header
// (limits and early refusals before any body is read) and then the full request.

#include <cstddef>
#include <optional>

#include "http_util.hpp"

namespace localstack {

struct HeaderVerdict {
  std::size_t body_limit = 16 * 1024;
  std::optional<Response> refusal;  // answer at once and close, without reading the body
};

class Service {
 public:
  virtual ~Service() = default;
  virtual HeaderVerdict inspect(const Request& header, const RequestContext& ctx) = 0;
  virtual Response handle(const Request& req, const RequestContext& ctx) = 0;
};

}  // namespace localstack
