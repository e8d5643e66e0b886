#pragma once
// What the HTTP sessions ask of each listener's service: a first look at the request header
// (route, limits, credentials and early refusals before any body is read), then the full request
// with what that look decided.

#include <cstddef>
#include <optional>
#include <string>

#include "network/routes.hpp"

namespace localstack {

struct Admission {
  std::size_t body_limit = 16 * 1024;
  std::optional<Response> refusal;   // answer at once and close, without reading the body
  std::optional<std::size_t> route;  // index into the service's route table
  std::string allow;                 // when no route matched: the methods the path has
  std::optional<Caller> caller;
  bool upgrade = false;  // the route is the WebSocket upgrade; the session takes the connection
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Admission inspect(const Request& header, const RequestContext& ctx) = 0;
  virtual Response handle(const Request& req, const RequestContext& ctx, const Admission& admission) = 0;
};

}  // namespace localstack
