#pragma once
// The backend API: the two respond endpoints, batch transcription, per-account settings and the
// admission check of the streaming transcription socket.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "engines.hpp"
#include "service.hpp"
#include "store.hpp"

namespace localstack {

class BackendApi : public Service {
 public:
  BackendApi(const Config& config, Store& store, std::string secret, Engines& engines);

  HeaderVerdict inspect(const Request& header, const RequestContext& ctx) override;
  Response handle(const Request& req, const RequestContext& ctx) override;

  // Checks a WebSocket upgrade to the streaming socket. Returns the account id, or sets the
  // refusal to answer with.
  std::optional<std::string> admit_stream(const Request& req, Response& refusal);
  bool is_stream_target(const Request& req) const;

  Recognizer& recognizer() { return *engines_.recognizer; }
  std::size_t max_stream_bytes() const { return static_cast<std::size_t>(config_.max_audio_seconds) * 32000; }

 private:
  struct Account {
    std::string user_id;
  };
  // The account of a request's access token, or the 401 reply.
  std::optional<Account> authenticate(const std::optional<std::string>& token, const Request& req, Response& refusal);
  Response respond(const Request& req, const Account& account, RespondKind kind);
  Response transcribe(const Request& req);
  Response get_settings(const Request& req, const Account& account);
  Response patch_settings(const Request& req, const Account& account);
  Response api_error(const Request& req, http::status status, const std::string& message);

  const Config& config_;
  Store& store_;
  std::string secret_;
  Engines& engines_;
  std::mutex screens_mutex_;
  std::map<std::string, std::vector<float>> last_screen_;  // per account: signature of the previous request
};

}  // namespace localstack
