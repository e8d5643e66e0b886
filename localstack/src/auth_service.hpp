#pragma once
// The subset of the hosted auth service's /auth/v1 interface that the auth client uses:
// sign-up, password, refresh-token and PKCE grants, the provider authorize flow (with a local page
// standing in for Google), e-mail confirmation links, logout and the current user.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "service.hpp"
#include "store.hpp"

namespace localstack {

struct AuthUrls {
  std::string public_url;  // e.g. http://127.0.0.1:54321
  std::string site_url;    // fallback redirect target
  std::vector<std::string> redirect_urls;
};

class AuthService : public Service {
 public:
  AuthService(const Config& config, Store& store, std::string secret, AuthUrls urls);

  HeaderVerdict inspect(const Request& header, const RequestContext& ctx) override;
  Response handle(const Request& req, const RequestContext& ctx) override;

  // The addresses are known only once the listeners are bound (ports may be chosen by the system).
  void set_urls(AuthUrls urls) { urls_ = std::move(urls); }

  // Creates the demo account when it does not exist yet.
  void ensure_demo_account();

  bool redirect_allowed(const std::string& url) const;

 private:
  Response signup(const Request& req, const Params& query);
  Response token(const Request& req, const Params& query);
  Response password_grant(const Request& req, const nlohmann::json& body);
  Response refresh_grant(const Request& req, const nlohmann::json& body);
  Response pkce_grant(const Request& req, const nlohmann::json& body);
  Response logout(const Request& req, const Params& query);
  Response user(const Request& req);
  Response authorize(const Request& req, const Params& query);
  Response provider_page(const Request& req, const Params& query);
  Response provider_submit(const Request& req);
  Response verify(const Request& req, const Params& query);
  Response mailbox(const Request& req, const Params& query, const RequestContext& ctx);

  Response error(const Request& req, http::status status, const std::string& code, const std::string& message,
                 nlohmann::json extra = nlohmann::json::object());
  Response ok(const Request& req, const nlohmann::json& body);
  // A new refresh token for the session, and the reply around it.
  nlohmann::json issue_session(const User& user, const std::string& session_id);
  nlohmann::json session_reply(const User& user, const std::string& session_id, const std::string& refresh);
  struct Caller {
    std::string user_id;
    std::string session_id;
  };
  // The signed-in caller of a request with an access token, or the refusal to answer with.
  std::optional<Caller> caller(const Request& req, Response& refusal);
  nlohmann::json user_json(const User& user);
  std::string safe_redirect(const std::optional<std::string>& requested) const;
  Response provider_form(const Request& req, http::status status, const std::string& state, const std::string& email,
                         const std::string& message);

  const Config& config_;
  Store& store_;
  std::string secret_;
  AuthUrls urls_;
  std::string dummy_hash_;
};

// A syntactically plausible e-mail address, lower-cased and trimmed; nullopt otherwise.
std::optional<std::string> normalize_email(std::string_view text);
// RFC 7636: S256 compares base64url(SHA-256(verifier)) with the challenge, "plain" compares them
// directly. Comparisons run in constant time.
bool pkce_matches(const std::string& method, const std::string& challenge, const std::string& verifier);

}  // namespace localstack
