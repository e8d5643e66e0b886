#pragma once
// The subset of the hosted auth service's /auth/v1 interface that the auth client uses:
// sign-up, password, refresh-token and PKCE grants, the provider authorize flow (with a local page
// standing in for Google), e-mail confirmation links, logout and the current user.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "network/service.hpp"
#include "store/store.hpp"

namespace localstack {

struct AuthUrls {
  std::string public_url;  // e.g. http://127.0.0.1:54321
  std::string site_url;    // fallback redirect target
  std::vector<std::string> redirect_urls;
};

// The `iss` of the access tokens the auth service signs, which every check of them requires.
inline std::string token_issuer(const AuthUrls& urls) { return urls.public_url + "/auth/v1"; }

class AuthService : public Service {
 public:
  AuthService(const Config& config, Store& store, std::string secret, AuthUrls urls);

  Admission inspect(const Request& header, const RequestContext& ctx) override;
  Response handle(const Request& req, const RequestContext& ctx, const Admission& admission) override;

  // The addresses are known only once the listeners are bound (ports may be chosen by the system).
  void set_urls(AuthUrls urls) { urls_ = std::move(urls); }

  // Creates the demo account when it does not exist yet.
  void ensure_demo_account();

  bool redirect_allowed(const std::string& url) const;

 private:
  enum class Auth {
    none,       // pages a browser navigates to, which carry no API key
    api_key,    // what the client library calls: the publishable key, in `apikey` or the query
    signed_in,  // the API key and a valid access token
  };
  Response signup(const Call& call);
  Response token(const Call& call);
  Response password_grant(const Request& req, const nlohmann::json& body);
  Response refresh_grant(const Request& req, const nlohmann::json& body);
  Response pkce_grant(const Request& req, const nlohmann::json& body);
  Response logout(const Call& call);
  Response user(const Call& call);
  Response authorize(const Call& call);
  Response provider_page(const Call& call);
  Response provider_submit(const Call& call);
  Response verify(const Call& call);
  Response mailbox(const Call& call);
  Response health(const Call& call);
  // The refusal of a request without the credentials `auth` asks for; sets the caller otherwise.
  std::optional<Response> check(Auth auth, const Request& header, const Target& target, std::optional<Caller>& caller);

  Response error(const Request& req, http::status status, const std::string& code, const std::string& message,
                 nlohmann::json extra = nlohmann::json::object());
  Response ok(const Request& req, const nlohmann::json& body);
  // A new refresh token for the session, and the reply around it.
  nlohmann::json issue_session(const User& user, const std::string& session_id);
  nlohmann::json session_reply(const User& user, const std::string& session_id, const std::string& refresh);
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
  RouteTable<AuthService, Auth> routes_;
};

// A syntactically plausible e-mail address, lower-cased and trimmed; nullopt otherwise.
std::optional<std::string> normalize_email(std::string_view text);
// RFC 7636: S256 compares base64url(SHA-256(verifier)) with the challenge, "plain" compares them
// directly. Comparisons run in constant time.
bool pkce_matches(const std::string& method, const std::string& challenge, const std::string& verifier);

}  // namespace localstack
