#include "services/backend_api.hpp"

#include <chrono>
#include <cstdio>

#include <boost/beast/websocket/rfc6455.hpp>

#include "security/crypto.hpp"
#include "app/log.hpp"
#include "network/multipart.hpp"
#include "security/token.hpp"

namespace localstack {

namespace websocket = boost::beast::websocket;

namespace {

constexpr const char* kCharacters[] = {"haru", "mao", "chitose"};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

std::string timing(const char* name, double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s;dur=%.2f", name, ms);
  return buf;
}

nlohmann::json settings_json(const ServerSettings& s) {
  return {{"proactiveEnabled", s.proactive_enabled}, {"characterType", s.character_type}};
}

}  // namespace

BackendApi::BackendApi(const Config& config, Store& store, std::string secret, Engines& engines)
    : config_(config),
      store_(store),
      secret_(std::move(secret)),
      engines_(engines),
      routes_({
          // method, path, body limit, credentials, handler
          {http::verb::post, "/api/respond/manual", config.max_respond_bytes, Auth::bearer,
           [](BackendApi& s, const Call& c) { return s.respond(c, RespondKind::manual); }},
          {http::verb::post, "/api/respond/proactive", config.max_respond_bytes, Auth::bearer,
           [](BackendApi& s, const Call& c) { return s.respond(c, RespondKind::proactive); }},
          {http::verb::post, "/api/transcribe", max_stream_bytes() + 64 * 1024, Auth::bearer,
           [](BackendApi& s, const Call& c) { return s.transcribe(c); }},
          {http::verb::get, "/api/settings", 16 * 1024, Auth::bearer,
           [](BackendApi& s, const Call& c) { return s.get_settings(c); }},
          {http::verb::patch, "/api/settings", 16 * 1024, Auth::bearer,
           [](BackendApi& s, const Call& c) { return s.patch_settings(c); }},
          // An upgrade carries no body; without a limit a client could make the server buffer
          // gigabytes before the socket starts.
          {http::verb::get, "/api/transcribe/stream", 16 * 1024, Auth::query_token, nullptr},
      }) {}

Response BackendApi::api_error(const Request& req, http::status status, const std::string& message) {
  Response res = json_response(req, status, {{"error", message}});
  apply_cors(req, res, config_.allowed_origins);
  return res;
}

std::optional<Caller> BackendApi::authenticate(const std::optional<std::string>& token, const Request& req, Response& refusal) {
  if (!token) {
    refusal = api_error(req, http::status::unauthorized, "認証トークンがありません。");
    return std::nullopt;
  }
  TokenCheck check = verify_token(*token, secret_, issuer_, unix_now());
  if (check.status == TokenStatus::expired) {
    refusal = api_error(req, http::status::unauthorized, "認証トークンの有効期限が切れています。");
    return std::nullopt;
  }
  const auto& c = check.claims;
  bool shaped = check.status == TokenStatus::valid && c.contains("sub") && c["sub"].is_string() && c.contains("session_id") &&
                c["session_id"].is_string() && c.value("aud", "") == "authenticated";
  // A signed token stops working as soon as its session is signed out, not only when it expires.
  if (!shaped || !store_.session_active(c["session_id"].get<std::string>())) {
    refusal = api_error(req, http::status::unauthorized, "認証トークンが無効です。");
    return std::nullopt;
  }
  return Caller{c["sub"].get<std::string>(), c["session_id"].get<std::string>()};
}

Admission BackendApi::inspect(const Request& header, const RequestContext&) {
  Admission a;
  if (header.method() == http::verb::options) return a;
  Target target = split_target(header.target());
  auto match = routes_.find(header.method(), target.path, websocket::is_upgrade(header));
  a.route = match.index;
  a.allow = std::move(match.allow);
  const auto* route = a.route ? &routes_[*a.route] : nullptr;
  if (route) a.body_limit = route->body_limit;
  a.upgrade = route && !route->handler;

  // Requests that will be refused anyway are answered before their body is read.
  if (auto origin = header.find(http::field::origin); origin != header.end()) {
    Response probe;
    if (!apply_cors(header, probe, config_.allowed_origins)) {
      a.refusal =
          api_error(header, http::status::forbidden,
                    a.upgrade ? "このオリジンからの接続は許可されていません。" : "このオリジンからの要求は許可されていません。");
      return a;
    }
  }
  // Every request needs a token, so that unknown paths tell a stranger nothing.
  std::optional<std::string> token;
  if (route && route->auth == Auth::query_token) {
    token = param(target.query, "token");
    if (token && token->empty()) token.reset();
  } else {
    token = bearer_token(header);
  }
  Response refusal;
  a.caller = authenticate(token, header, refusal);
  if (!a.caller) a.refusal = std::move(refusal);
  return a;
}

Response BackendApi::handle(const Request& req, const RequestContext& ctx, const Admission& admission) {
  if (req.method() == http::verb::options)
    return preflight_response(req, config_.allowed_origins, "GET, POST, PATCH, OPTIONS", "authorization, content-type");
  if (!admission.route) {
    if (admission.allow.empty()) return api_error(req, http::status::not_found, "見つかりません。");
    Response res = api_error(req, http::status::method_not_allowed, "このメソッドは使えません。");
    res.set(http::field::allow, admission.allow);
    return res;
  }
  Target target = split_target(req.target());
  Response res = routes_[*admission.route].handler(*this, Call{req, target, ctx, &*admission.caller});
  apply_cors(req, res, config_.allowed_origins, "Server-Timing");
  return res;
}

namespace {
std::optional<MultipartResult> parse_form(const Request& req, std::string& error) {
  auto ct = req.find(http::field::content_type);
  if (ct == req.end()) {
    error = "Content-Type must be multipart/form-data";
    return std::nullopt;
  }
  auto boundary = multipart_boundary(ct->value(), error);
  if (!boundary) return std::nullopt;
  MultipartResult form = parse_multipart(req.body(), *boundary);
  if (!form.ok()) {
    error = form.error;
    return std::nullopt;
  }
  return form;
}
}  // namespace

Response BackendApi::respond(const Call& call, RespondKind kind) {
  const Request& req = call.req;
  auto start = Clock::now();
  std::string form_error;
  auto form = parse_form(req, form_error);
  if (!form) return api_error(req, http::status::bad_request, "リクエストの形式が正しくありません: " + form_error);

  AnswerInput input;
  input.kind = kind;
  bool synthesize = false;
  bool seen_synthesize = false;
  for (const auto& part : form->parts) {
    if (part.name == "screenImage") {
      if (!part.filename) return api_error(req, http::status::bad_request, "screenImage はファイルとして送ってください。");
      if (part.content_type != "image/jpeg")
        return api_error(req, http::status::bad_request, "screenImage は image/jpeg である必要があります。");
      if (input.images.size() >= config_.max_images) return api_error(req, http::status::payload_too_large, "画像が多すぎます。");
      input.images.push_back(part.data);
    } else if (part.name == "text" && kind == RespondKind::manual) {
      if (input.text) return api_error(req, http::status::bad_request, "text が2つあります。");
      input.text = std::string(part.data);
    } else if (part.name == "synthesizeAudio") {
      if (seen_synthesize) return api_error(req, http::status::bad_request, "synthesizeAudio が2つあります。");
      if (part.data != "true" && part.data != "false")
        return api_error(req, http::status::bad_request, "synthesizeAudio は \"true\" か \"false\" です。");
      synthesize = part.data == "true";
      seen_synthesize = true;
    }
  }
  if (kind == RespondKind::manual && !input.text) return api_error(req, http::status::bad_request, "text がありません。");
  if (input.text && input.text->size() > 8000) return api_error(req, http::status::payload_too_large, "text が長すぎます。");

  auto image_start = Clock::now();
  for (std::size_t i = 0; i < input.images.size(); ++i) {
    auto facts = jpeg_facts(input.images[i]);
    if (!facts)
      return api_error(req, http::status::bad_request,
                       "screenImage " + std::to_string(i) + " を読めません: " + facts.error().message);
    input.facts.push_back(std::move(*facts));
  }
  if (!input.facts.empty()) {
    std::vector<float> signature;
    for (const auto& f : input.facts) signature.insert(signature.end(), f.signature.begin(), f.signature.end());
    std::lock_guard lock(screens_mutex_);
    auto it = last_screen_.find(call.caller->user_id);
    if (it != last_screen_.end()) {
      input.change = signature_distance(it->second, signature);
      input.screen_changed = input.change > config_.change_threshold;
    }
    last_screen_[call.caller->user_id] = std::move(signature);
  }
  double image_ms = ms_since(image_start);
  input.settings = store_.settings(call.caller->user_id);

  nlohmann::json body;
  double answer_ms = 0;
  double speech_ms = 0;
  if (kind == RespondKind::proactive && !input.settings.proactive_enabled) {
    body = {{"didRespond", false},
            {"text", nullptr},
            {"proactiveJudge", {{"shouldRespond", false}, {"reason", "proactiveDisabled"}, {"engine", "settings"}}}};
  } else {
    auto answer_start = Clock::now();
    auto answer = engines_.answer->answer(input);
    answer_ms = ms_since(answer_start);
    if (!answer) {
      log_warning("answer engine failed: " + answer.error().message);
      return api_error(req, http::status::bad_gateway, "応答を作れませんでした。しばらくしてからもう一度お試しください。");
    }
    body = {{"didRespond", answer->respond}, {"text", answer->respond ? nlohmann::json(answer->text) : nlohmann::json(nullptr)}};
    if (kind == RespondKind::proactive) body["proactiveJudge"] = answer->judge;
    if (answer->respond && synthesize && !answer->text.empty()) {
      auto speech_start = Clock::now();
      auto audio = engines_.speech->synthesize(answer->text);
      speech_ms = ms_since(speech_start);
      // Without speech the answer is still worth showing, so a speech failure only drops the audio.
      if (audio) {
        body["audio"] = {
            {"audioBase64", base64_encode(audio->bytes)}, {"audioMimeType", audio->mime_type}, {"text", answer->text}};
      } else {
        log_warning("speech engine failed: " + audio.error().message);
      }
    }
  }
  Response res = json_response(req, http::status::ok, body);
  res.set("Server-Timing", timing("image", image_ms) + ", " + timing("answer", answer_ms) + ", " + timing("speech", speech_ms) +
                               ", " + timing("total", ms_since(start)));
  return res;
}

Response BackendApi::transcribe(const Call& call) {
  const Request& req = call.req;
  std::string form_error;
  auto form = parse_form(req, form_error);
  if (!form) return api_error(req, http::status::bad_request, "リクエストの形式が正しくありません: " + form_error);
  const MultipartPart* audio_part = nullptr;
  for (const auto& part : form->parts) {
    if (part.name != "audio") continue;
    if (audio_part) return api_error(req, http::status::bad_request, "audio が2つあります。");
    audio_part = &part;
  }
  if (!audio_part) return api_error(req, http::status::bad_request, "audio がありません。");
  auto audio = parse_wav(audio_part->data);
  if (!audio) return api_error(req, http::status::bad_request, "音声を読めません: " + audio.error().message);
  if (audio->seconds() > static_cast<double>(config_.max_audio_seconds))
    return api_error(req, http::status::payload_too_large, "音声が長すぎます。");
  auto segments = engines_.recognizer->recognize(*audio);
  if (!segments) {
    log_warning("recogniser failed: " + segments.error().message);
    return api_error(req, http::status::bad_gateway, "音声を認識できませんでした。");
  }
  std::string text;
  for (const auto& s : *segments) text += s;
  return json_response(req, http::status::ok, {{"text", text}});
}

Response BackendApi::get_settings(const Call& call) {
  return json_response(call.req, http::status::ok, settings_json(store_.settings(call.caller->user_id)));
}

Response BackendApi::patch_settings(const Call& call) {
  const Request& req = call.req;
  const std::string& user_id = call.caller->user_id;
  auto change = nlohmann::json::parse(req.body(), nullptr, false);
  if (!change.is_object()) return api_error(req, http::status::bad_request, "設定はJSONオブジェクトで送ってください。");
  ServerSettings settings = store_.settings(user_id);
  for (auto& [key, value] : change.items()) {
    if (key == "proactiveEnabled") {
      if (!value.is_boolean()) return api_error(req, http::status::bad_request, "proactiveEnabled は true か false です。");
      settings.proactive_enabled = value.get<bool>();
    } else if (key == "characterType") {
      bool known = false;
      if (value.is_string())
        for (const char* c : kCharacters) known = known || value.get<std::string>() == c;
      if (!known) return api_error(req, http::status::bad_request, "characterType は haru、mao、chitose のいずれかです。");
      settings.character_type = value.get<std::string>();
    } else {
      return api_error(req, http::status::bad_request, "不明な設定です: " + key);
    }
  }
  store_.save_settings(user_id, settings);
  return json_response(req, http::status::ok, settings_json(settings));
}

}  // namespace localstack
