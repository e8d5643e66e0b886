#pragma once
// The backend API: the two respond endpoints, batch transcription, per-account settings and the
// admission check of the streaming transcription socket.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "engines/engines.hpp"
#include "network/service.hpp"
#include "store/store.hpp"

namespace localstack {

class BackendApi : public Service {
 public:
  BackendApi(const Config& config, Store& store, std::string secret, Engines& engines);

  Admission inspect(const Request& header, const RequestContext& ctx) override;
  Response handle(const Request& req, const RequestContext& ctx, const Admission& admission) override;

  // Tokens are accepted only from this issuer, known once the auth listener is bound.
  void set_issuer(std::string issuer) { issuer_ = std::move(issuer); }

  Recognizer& recognizer() { return *engines_.recognizer; }
  std::size_t max_stream_bytes() const { return static_cast<std::size_t>(config_.max_audio_seconds) * 32000; }

 private:
  enum class Auth {
    bearer,       // Authorization: Bearer <access token>
    query_token,  // ?token=<access token>, for the WebSocket, whose browser API sets no headers
  };
  // The caller of a request's access token, or the 401 reply.
  std::optional<Caller> authenticate(const std::optional<std::string>& token, const Request& req, Response& refusal);
  Response respond(const Call& call, RespondKind kind);
  Response transcribe(const Call& call);
  Response get_settings(const Call& call);
  Response patch_settings(const Call& call);
  Response api_error(const Request& req, http::status status, const std::string& message);

  const Config& config_;
  Store& store_;
  std::string secret_;
  std::string issuer_;
  Engines& engines_;
  RouteTable<BackendApi, Auth> routes_;
  std::mutex screens_mutex_;
  std::map<std::string, std::vector<float>> last_screen_;  // per account: signature of the previous request
};

}  // namespace localstack
