#pragma once
// Each service names its routes once, in a table: method, path, body limit, the credentials the
// route needs and its handler. The header check finds the route and checks the credentials before
// any body is read; the dispatch calls the handler of the route found then, with the caller the
// check established, so that a request's token is verified once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/http_util.hpp"

namespace localstack {

// The account and session a request's access token names, once it has been checked.
struct Caller {
  std::string user_id;
  std::string session_id;
};

// What a handler gets: the request, its target split once, and the checked caller (null for a
// route that needs no token).
struct Call {
  const Request& req;
  const Target& target;
  const RequestContext& ctx;
  const Caller* caller;
};

// A path ending in "/*" matches every path under it. A route without a handler is a WebSocket
// upgrade: it matches only upgrade requests, and the session takes it over after the check.
template <class S, class Auth>
struct Route {
  http::verb method;
  std::string_view path;
  std::size_t body_limit;
  Auth auth;
  Response (*handler)(S&, const Call&);
};

template <class S, class Auth>
class RouteTable {
 public:
  using Entry = Route<S, Auth>;

  struct Match {
    std::optional<std::size_t> index;
    std::string allow;  // the path's methods when the path is known but the method is not
  };

  explicit RouteTable(std::vector<Entry> routes) : routes_(std::move(routes)) {}

  Match find(http::verb method, std::string_view path, bool upgrade) const {
    Match match;
    for (std::size_t i = 0; i < routes_.size(); ++i) {
      const Entry& r = routes_[i];
      if (!matches(r.path, path) || (!r.handler && !upgrade)) continue;
      if (r.method == method) {
        match.index = i;
        match.allow.clear();
        return match;
      }
      if (r.handler) match.allow += (match.allow.empty() ? "" : ", ") + std::string(http::to_string(r.method));
    }
    return match;
  }

  const Entry& operator[](std::size_t index) const { return routes_[index]; }

 private:
  static bool matches(std::string_view pattern, std::string_view path) {
    if (pattern.ends_with("/*")) return path.starts_with(pattern.substr(0, pattern.size() - 1));
    return pattern == path;
  }

  std::vector<Entry> routes_;
};

}  // namespace localstack
