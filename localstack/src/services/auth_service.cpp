#include "services/auth_service.hpp"

#include <algorithm>
#include <cctype>

#include "security/crypto.hpp"
#include "app/log.hpp"
#include "security/token.hpp"
#include "services/pages.hpp"

namespace localstack {

namespace {

constexpr std::int64_t kFlowMaxAge = 600;            // a browser sign-in must finish within 10 minutes
constexpr std::int64_t kCodeMaxAge = 300;            // an authorization code lives 5 minutes
constexpr std::int64_t kConfirmationMaxAge = 86400;  // a confirmation link lives one day
constexpr std::size_t kMinPassword = 6;
constexpr std::size_t kMaxPassword = 1024;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool valid_challenge(const std::string& c) {
  if (c.size() < 43 || c.size() > 128) return false;
  return std::all_of(c.begin(), c.end(),
                     [](unsigned char ch) { return std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~'; });
}

std::optional<std::string> json_string(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> normalize_email(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty() || text.size() > 254) return std::nullopt;
  auto at = text.find('@');
  if (at == 0 || at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) return std::nullopt;
  std::string_view domain = text.substr(at + 1);
  if (domain.size() < 3 || domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.')
    return std::nullopt;
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\\' || c == ',' || c == ';') return std::nullopt;
  return lower(std::string(text));
}

bool pkce_matches(const std::string& method, const std::string& challenge, const std::string& verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  if (method == "s256") return constant_time_equal(base64url_encode(sha256(verifier)), challenge);
  if (method == "plain") return constant_time_equal(verifier, challenge);
  return false;
}

namespace {
constexpr std::size_t kBodyLimit = 64 * 1024;
}  // namespace

AuthService::AuthService(const Config& config, Store& store, std::string secret, AuthUrls urls)
    : config_(config),
      store_(store),
      secret_(std::move(secret)),
      urls_(std::move(urls)),
      routes_({
          // method, path, body limit, credentials, handler
          {http::verb::get, "/_localstack/mailbox", kBodyLimit, Auth::none,
           [](AuthService& s, const Call& c) { return s.mailbox(c); }},
          {http::verb::get, "/auth/v1/authorize", kBodyLimit, Auth::none,
           [](AuthService& s, const Call& c) { return s.authorize(c); }},
          {http::verb::get, "/auth/v1/provider/google", kBodyLimit, Auth::none,
           [](AuthService& s, const Call& c) { return s.provider_page(c); }},
          {http::verb::post, "/auth/v1/provider/google", kBodyLimit, Auth::none,
           [](AuthService& s, const Call& c) { return s.provider_submit(c); }},
          {http::verb::get, "/auth/v1/verify", kBodyLimit, Auth::none, [](AuthService& s, const Call& c) { return s.verify(c); }},
          {http::verb::get, "/auth/v1/health", kBodyLimit, Auth::none, [](AuthService& s, const Call& c) { return s.health(c); }},
          {http::verb::post, "/auth/v1/signup", kBodyLimit, Auth::api_key,
           [](AuthService& s, const Call& c) { return s.signup(c); }},
          {http::verb::post, "/auth/v1/token", kBodyLimit, Auth::api_key,
           [](AuthService& s, const Call& c) { return s.token(c); }},
          {http::verb::post, "/auth/v1/logout", kBodyLimit, Auth::signed_in,
           [](AuthService& s, const Call& c) { return s.logout(c); }},
          {http::verb::get, "/auth/v1/user", kBodyLimit, Auth::signed_in,
           [](AuthService& s, const Call& c) { return s.user(c); }},
      }) {
  // Unknown addresses are checked against this hash so that a wrong address costs as much time as a
  // wrong password and the answer time does not reveal which accounts exist.
  dummy_hash_ = hash_password(random_token(16), PasswordHashCost{config.password_cost, 8, 1});
}

bool AuthService::redirect_allowed(const std::string& url) const {
  for (const auto& allowed : urls_.redirect_urls) {
    if (!starts_with(url, allowed)) continue;
    if (url.size() == allowed.size() || allowed.back() == '/') return true;
    char next = url[allowed.size()];
    if (next == '/' || next == '?' || next == '#') return true;
  }
  return false;
}

std::string AuthService::safe_redirect(const std::optional<std::string>& requested) const {
  if (requested && !requested->empty() && redirect_allowed(*requested)) return *requested;
  return urls_.site_url;
}

Response AuthService::error(const Request& req, http::status status, const std::string& code, const std::string& message,
                            nlohmann::json extra) {
  nlohmann::json body{{"code", code}, {"error_code", code}, {"msg", message}};
  for (auto& [k, v] : extra.items()) body[k] = v;
  Response res = json_response(req, status, body);
  res.set("X-Supabase-Api-Version", "2024-01-01");
  return res;
}

Response AuthService::ok(const Request& req, const nlohmann::json& body) {
  Response res = json_response(req, http::status::ok, body);
  res.set("X-Supabase-Api-Version", "2024-01-01");
  return res;
}

nlohmann::json AuthService::user_json(const User& u) {
  nlohmann::json j{{"id", u.id},
                   {"aud", "authenticated"},
                   {"role", "authenticated"},
                   {"email", u.email},
                   {"phone", ""},
                   {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                   {"user_metadata", nlohmann::json::object()},
                   {"identities", nlohmann::json::array()},
                   {"created_at", u.created_at},
                   {"updated_at", u.updated_at},
                   {"is_anonymous", false}};
  if (u.confirmed_at) {
    j["email_confirmed_at"] = *u.confirmed_at;
    j["confirmed_at"] = *u.confirmed_at;
  }
  if (u.last_sign_in_at) j["last_sign_in_at"] = *u.last_sign_in_at;
  return j;
}

nlohmann::json AuthService::issue_session(const User& user, const std::string& session_id) {
  std::string refresh = random_token(32);
  store_.add_refresh_token(sha256_hex(refresh), session_id, user.id);
  return session_reply(user, session_id, refresh);
}

nlohmann::json AuthService::session_reply(const User& user, const std::string& session_id, const std::string& refresh) {
  std::int64_t now = unix_now();
  std::int64_t exp = now + config_.jwt_expiry;
  nlohmann::json claims{{"iss", token_issuer(urls_)},
                        {"sub", user.id},
                        {"aud", "authenticated"},
                        {"exp", exp},
                        {"iat", now},
                        {"email", user.email},
                        {"phone", ""},
                        {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                        {"user_metadata", nlohmann::json::object()},
                        {"role", "authenticated"},
                        {"aal", "aal1"},
                        {"amr", {{{"method", "password"}, {"timestamp", now}}}},
                        {"session_id", session_id},
                        {"is_anonymous", false}};
  return nlohmann::json{{"access_token", sign_token(claims, secret_)},
                        {"token_type", "bearer"},
                        {"expires_in", config_.jwt_expiry},
                        {"expires_at", exp},
                        {"refresh_token", refresh},
                        {"user", user_json(user)}};
}

void AuthService::ensure_demo_account() {
  if (config_.demo_email.empty()) return;
  auto email = normalize_email(config_.demo_email);
  if (!email) {
    log_warning("demo account skipped: --demo-email is not an e-mail address");
    return;
  }
  if (store_.user_by_email(*email)) return;
  if (config_.demo_password.size() < kMinPassword) {
    log_warning("demo account skipped: --demo-password is shorter than 6 characters");
    return;
  }
  auto created =
      store_.create_user(*email, hash_password(config_.demo_password, PasswordHashCost{config_.password_cost, 8, 1}), true);
  if (created) log_line("created demo account " + *email);
}

std::optional<Response> AuthService::check(Auth auth, const Request& header, const Target& target, std::optional<Caller>& who) {
  if (auth == Auth::none) return std::nullopt;
  std::optional<std::string> key;
  if (auto it = header.find("apikey"); it != header.end())
    key = std::string(it->value());
  else
    key = param(target.query, "apikey");
  if (!key || key->empty()) return error(header, http::status::unauthorized, "no_api_key", "No API key found in request");
  if (!constant_time_equal(*key, config_.publishable_key))
    return error(header, http::status::unauthorized, "invalid_api_key", "Invalid API key");
  if (auth == Auth::api_key) return std::nullopt;
  Response refusal;
  who = caller(header, refusal);
  if (!who) return refusal;
  return std::nullopt;
}

Admission AuthService::inspect(const Request& header, const RequestContext&) {
  Admission a;
  a.body_limit = kBodyLimit;
  if (header.method() == http::verb::options) return a;
  Target target = split_target(header.target());
  // A known path asked with another method is not found, as the hosted service answers.
  a.route = routes_.find(header.method(), target.path, false).index;
  // Unknown paths under the API still need its key, so that they tell a stranger nothing.
  Auth auth = a.route ? routes_[*a.route].auth : starts_with(target.path, "/auth/v1/") ? Auth::api_key : Auth::none;
  a.refusal = check(auth, header, target, a.caller);
  if (a.refusal) apply_cors(header, *a.refusal, config_.allowed_origins, "X-Supabase-Api-Version");
  return a;
}

Response AuthService::handle(const Request& req, const RequestContext& ctx, const Admission& admission) {
  if (req.method() == http::verb::options) {
    auto requested = req.find(http::field::access_control_request_headers);
    std::string headers = requested != req.end() ? std::string(requested->value())
                                                 : "apikey, authorization, content-type, x-client-info, x-supabase-api-version";
    return preflight_response(req, config_.allowed_origins, "GET, POST, PUT, DELETE, OPTIONS", headers);
  }
  Target target = split_target(req.target());
  Response res = admission.route ? routes_[*admission.route].handler(
                                       *this, Call{req, target, ctx, admission.caller ? &*admission.caller : nullptr})
                                 : error(req, http::status::not_found, "not_found", "Not found");
  apply_cors(req, res, config_.allowed_origins, "X-Supabase-Api-Version");
  return res;
}

Response AuthService::health(const Call& call) {
  return ok(call.req, {{"name", "selka-localstack"}, {"description", "local auth service"}});
}

namespace {
std::optional<nlohmann::json> json_body(const Request& req) {
  auto body = nlohmann::json::parse(req.body(), nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return body;
}
}  // namespace

Response AuthService::signup(const Call& call) {
  const Request& req = call.req;
  const Params& query = call.target.query;
  auto body = json_body(req);
  if (!body) return error(req, http::status::bad_request, "bad_json", "Could not parse request body as JSON");
  auto raw_email = json_string(*body, "email");
  auto password = json_string(*body, "password");
  if (!raw_email || !password)
    return error(req, http::status::bad_request, "validation_failed", "Signup requires a valid password");
  auto email = normalize_email(*raw_email);
  if (!email)
    return error(req, http::status::bad_request, "validation_failed", "Unable to validate email address: invalid format");
  if (password->size() < kMinPassword)
    return error(req, http::status::unprocessable_entity, "weak_password", "Password should be at least 6 characters.",
                 {{"weak_password", {{"reasons", {"length"}}}}});
  if (password->size() > kMaxPassword)
    return error(req, http::status::unprocessable_entity, "validation_failed", "Password cannot be longer than 1024 characters");

  std::string challenge = json_string(*body, "code_challenge").value_or("");
  std::string method = lower(json_string(*body, "code_challenge_method").value_or(""));
  if (!challenge.empty() || !method.empty()) {
    if (!valid_challenge(challenge) || (method != "s256" && method != "plain"))
      return error(req, http::status::bad_request, "validation_failed",
                   "PKCE flow requires a valid code_challenge and code_challenge_method");
  }

  auto created =
      store_.create_user(*email, hash_password(*password, PasswordHashCost{config_.password_cost, 8, 1}), !config_.confirm_email);
  if (!created) return error(req, http::status::unprocessable_entity, "user_already_exists", "User already registered");

  if (!config_.confirm_email) {
    store_.touch_sign_in(created->id);
    auto user = store_.user_by_id(created->id);
    return ok(req, issue_session(*user, store_.create_session(created->id)));
  }

  std::string redirect = safe_redirect(param(query, "redirect_to"));
  std::string confirmation = random_token(32);
  store_.create_confirmation(sha256_hex(confirmation), Confirmation{created->id, challenge, method, redirect, unix_now()});
  std::string link =
      urls_.public_url + "/auth/v1/verify?token=" + url_encode(confirmation) + "&type=signup&redirect_to=" + url_encode(redirect);
  std::string sent_at = iso_time(unix_now());
  store_.add_mail(MailMessage{0, *email, "Confirm your signup", link, sent_at});
  // The link's token signs the account in, so it stays out of the log; the mailbox has it.
  log_line("confirmation link for " + *email + " is in the mailbox");
  nlohmann::json j = user_json(*created);
  j["confirmation_sent_at"] = sent_at;
  return ok(req, j);
}

Response AuthService::token(const Call& call) {
  const Request& req = call.req;
  const Params& query = call.target.query;
  auto body = json_body(req);
  if (!body) return error(req, http::status::bad_request, "bad_json", "Could not parse request body as JSON");
  std::string grant = param(query, "grant_type").value_or("");
  if (grant == "password") return password_grant(req, *body);
  if (grant == "refresh_token") return refresh_grant(req, *body);
  if (grant == "pkce") return pkce_grant(req, *body);
  return error(req, http::status::bad_request, "unsupported_grant_type", "unsupported_grant_type");
}

Response AuthService::password_grant(const Request& req, const nlohmann::json& body) {
  auto raw_email = json_string(body, "email");
  auto password = json_string(body, "password");
  if (!raw_email || !password || password->empty())
    return error(req, http::status::bad_request, "validation_failed", "missing email or phone");
  auto email = normalize_email(*raw_email);
  std::optional<User> user = email ? store_.user_by_email(*email) : std::nullopt;
  bool matches = verify_password(*password, user ? user->password_hash : dummy_hash_);
  if (!user || !matches) return error(req, http::status::bad_request, "invalid_credentials", "Invalid login credentials");
  if (!user->confirmed_at) return error(req, http::status::bad_request, "email_not_confirmed", "Email not confirmed");
  store_.touch_sign_in(user->id);
  auto fresh = store_.user_by_id(user->id);
  return ok(req, issue_session(*fresh, store_.create_session(user->id)));
}

Response AuthService::refresh_grant(const Request& req, const nlohmann::json& body) {
  auto refresh = json_string(body, "refresh_token");
  if (!refresh || refresh->empty())
    return error(req, http::status::bad_request, "validation_failed", "Refresh Token is required");
  std::string next = random_token(32);
  Rotation r = store_.rotate_refresh_token(sha256_hex(*refresh), sha256_hex(next));
  if (r.outcome == RotateOutcome::reused) {
    log_warning("a rotated refresh token was presented again; its session is revoked");
    return error(req, http::status::bad_request, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
  }
  if (r.outcome == RotateOutcome::not_found)
    return error(req, http::status::bad_request, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  auto user = store_.user_by_id(r.user_id);
  if (!user)
    return error(req, http::status::bad_request, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  return ok(req, session_reply(*user, r.session_id, next));
}

Response AuthService::pkce_grant(const Request& req, const nlohmann::json& body) {
  auto code = json_string(body, "auth_code");
  auto verifier = json_string(body, "code_verifier");
  if (!code || !verifier || code->empty() || verifier->empty())
    return error(req, http::status::bad_request, "validation_failed",
                 "invalid request: both auth code and code verifier should be non-empty");
  // The code is spent by this attempt whatever its outcome, so a stolen code cannot be retried.
  auto flow = store_.take_flow_by_code(sha256_hex(*code));
  if (!flow || !flow->user_id)
    return error(req, http::status::not_found, "flow_state_not_found", "invalid flow state, no valid flow state found");
  if (unix_now() - flow->created_at > kCodeMaxAge)
    return error(req, http::status::bad_request, "flow_state_expired", "invalid flow state, flow state has expired");
  if (!pkce_matches(flow->method, flow->challenge, *verifier))
    return error(req, http::status::forbidden, "bad_code_verifier",
                 "code challenge does not match previously saved code verifier");
  auto user = store_.user_by_id(*flow->user_id);
  if (!user) return error(req, http::status::not_found, "user_not_found", "User not found");
  store_.touch_sign_in(user->id);
  auto fresh = store_.user_by_id(user->id);
  return ok(req, issue_session(*fresh, store_.create_session(user->id)));
}

std::optional<Caller> AuthService::caller(const Request& req, Response& refusal) {
  auto bearer = bearer_token(req);
  if (!bearer) {
    refusal = error(req, http::status::unauthorized, "no_authorization", "This endpoint requires a valid Bearer token");
    return std::nullopt;
  }
  TokenCheck check = verify_token(*bearer, secret_, token_issuer(urls_), unix_now());
  if (check.status != TokenStatus::valid || !check.claims.contains("sub") || !check.claims["sub"].is_string() ||
      !check.claims.contains("session_id") || !check.claims["session_id"].is_string()) {
    refusal = error(req, http::status::forbidden, "bad_jwt",
                    "invalid JWT: unable to parse or verify signature, token is expired or invalid");
    return std::nullopt;
  }
  return Caller{check.claims["sub"].get<std::string>(), check.claims["session_id"].get<std::string>()};
}

Response AuthService::logout(const Call& call) {
  const Request& req = call.req;
  const Params& query = call.target.query;
  const Caller* who = call.caller;
  std::string scope = param(query, "scope").value_or("global");
  if (scope == "global")
    store_.revoke_user_sessions(who->user_id);
  else if (scope == "local")
    store_.revoke_session(who->session_id);
  else if (scope == "others")
    store_.revoke_other_sessions(who->user_id, who->session_id);
  else
    return error(req, http::status::bad_request, "validation_failed", "Unsupported logout scope");
  Response res = empty_response(req, http::status::no_content);
  res.set("X-Supabase-Api-Version", "2024-01-01");
  return res;
}

Response AuthService::user(const Call& call) {
  const Request& req = call.req;
  const Caller* who = call.caller;
  if (!store_.session_active(who->session_id))
    return error(req, http::status::forbidden, "session_not_found", "Session from session_id claim in JWT does not exist");
  auto u = store_.user_by_id(who->user_id);
  if (!u) return error(req, http::status::not_found, "user_not_found", "User from sub claim in JWT does not exist");
  return ok(req, user_json(*u));
}

Response AuthService::authorize(const Call& call) {
  const Request& req = call.req;
  const Params& query = call.target.query;
  std::string provider = param(query, "provider").value_or("");
  if (provider != "google")
    return error(req, http::status::bad_request, "validation_failed", "Unsupported provider: provider is not enabled");
  std::string challenge = param(query, "code_challenge").value_or("");
  std::string method = lower(param(query, "code_challenge_method").value_or(""));
  if (!valid_challenge(challenge) || (method != "s256" && method != "plain"))
    return error(req, http::status::bad_request, "validation_failed",
                 "PKCE flow requires a valid code_challenge and code_challenge_method");
  FlowState flow{random_token(24), challenge, method, safe_redirect(param(query, "redirect_to")), std::nullopt, unix_now()};
  store_.create_flow(flow);
  return redirect_response(req, "/auth/v1/provider/google?state=" + url_encode(flow.id));
}

Response AuthService::provider_form(const Request& req, http::status status, const std::string& state, const std::string& email,
                                    const std::string& message) {
  return html_response(req, status, render_page(pages::signin_page, {{"state", state}, {"email", email}, {"message", message}}));
}

Response AuthService::provider_page(const Call& call) {
  const Request& req = call.req;
  const Params& query = call.target.query;
  std::string state = param(query, "state").value_or("");
  if (!store_.flow_by_id(state, kFlowMaxAge))
    return html_response(req, http::status::bad_request, std::string(pages::signin_expired_page));
  return provider_form(req, http::status::ok, state, "", "");
}

Response AuthService::provider_submit(const Call& call) {
  const Request& req = call.req;
  Params form = parse_params(req.body());
  std::string state = param(form, "state").value_or("");
  auto flow = store_.flow_by_id(state, kFlowMaxAge);
  if (!flow) return html_response(req, http::status::bad_request, std::string(pages::signin_expired_page));
  if (param(form, "action").value_or("") == "deny") {
    store_.delete_flow(flow->id);
    std::string target = append_query(flow->redirect_to, "error", "access_denied");
    target = append_query(target, "error_description", "Googleでのサインインがキャンセルされました。");
    return redirect_response(req, target);
  }
  std::string raw_email = param(form, "email").value_or("");
  std::string password = param(form, "password").value_or("");
  auto email = normalize_email(raw_email);
  std::optional<User> user = email ? store_.user_by_email(*email) : std::nullopt;
  bool matches = verify_password(password, user ? user->password_hash : dummy_hash_);
  if (!user || !matches)
    return provider_form(req, http::status::unauthorized, state, raw_email, "メールアドレスまたはパスワードが違います。");
  // The stand-in provider vouches for the address, as Google would.
  store_.confirm_user(user->id);
  std::string code = random_token(32);
  store_.set_flow_code(flow->id, sha256_hex(code), user->id);
  return redirect_response(req, append_query(flow->redirect_to, "code", code));
}

Response AuthService::verify(const Call& call) {
  const Request& req = call.req;
  const Params& query = call.target.query;
  std::string token = param(query, "token").value_or("");
  auto confirmation = token.empty() ? std::nullopt : store_.take_confirmation(sha256_hex(token));
  if (!confirmation || unix_now() - confirmation->created_at > kConfirmationMaxAge) {
    std::string target = safe_redirect(param(query, "redirect_to"));
    target = append_query(target, "error", "access_denied");
    target = append_query(target, "error_code", "otp_expired");
    target = append_query(target, "error_description", "Email link is invalid or has expired");
    return redirect_response(req, target);
  }
  store_.confirm_user(confirmation->user_id);
  if (confirmation->challenge.empty()) return redirect_response(req, confirmation->redirect_to);
  FlowState flow{random_token(24), confirmation->challenge, confirmation->method, confirmation->redirect_to, std::nullopt,
                 unix_now()};
  store_.create_flow(flow);
  std::string code = random_token(32);
  store_.set_flow_code(flow.id, sha256_hex(code), confirmation->user_id);
  return redirect_response(req, append_query(confirmation->redirect_to, "code", code));
}

Response AuthService::mailbox(const Call& call) {
  const Request& req = call.req;
  const Params& query = call.target.query;
  if (!call.ctx.from_loopback)
    return error(req, http::status::forbidden, "forbidden", "The mailbox is only served to loopback clients");
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : store_.mail_for(param(query, "email")))
    messages.push_back({{"id", m.id}, {"to", m.to}, {"subject", m.subject}, {"link", m.link}, {"sentAt", m.sent_at}});
  return ok(req, {{"messages", messages}});
}

}  // namespace localstack
