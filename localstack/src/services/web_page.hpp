#pragma once
// The companion web page: /desktop-auth/callback hands the result of a browser sign-in or of a
// confirmation link on to the desktop app's deep link.

#include "app/config.hpp"
#include "network/service.hpp"

namespace localstack {

class WebPageService : public Service {
 public:
  explicit WebPageService(const Config& config);
  Admission inspect(const Request& header, const RequestContext& ctx) override;
  Response handle(const Request& req, const RequestContext& ctx, const Admission& admission) override;

 private:
  enum class Auth { none };
  Response callback(const Call& call);
  Response updates(const Call& call);
  Response home(const Call& call);

  const Config& config_;
  RouteTable<WebPageService, Auth> routes_;
};

// The deep link for a callback's query: `code`, or `error_description` (falling back to `error`),
// and nothing when the query holds neither.
std::string deep_link_for(const std::string& base, const Params& query);

}  // namespace localstack
