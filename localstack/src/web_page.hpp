#pragma once
// The companion web page: /desktop-auth/callback hands the result of a browser sign-in or of a
// confirmation link on to the desktop app's deep link.

#include "config.hpp"
#include "service.hpp"

namespace localstack {

class WebPageService : public Service {
 public:
  explicit WebPageService(const Config& config) : config_(config) {}
  HeaderVerdict inspect(const Request& header, const RequestContext& ctx) override;
  Response handle(const Request& req, const RequestContext& ctx) override;

 private:
  const Config& config_;
};

// The deep link for a callback's query: `code`, or `error_description` (falling back to `error`),
// and nothing when the query holds neither.
std::string deep_link_for(const std::string& base, const Params& query);

}  // namespace localstack
