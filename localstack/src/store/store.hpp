#pragma once
// The local stack's persistent state in one SQLite file: accounts, sessions with their refresh
// tokens, pending sign-in flows, confirmation links, the mailbox and per-account settings.
// Every statement is prepared with bound parameters. Secrets that only need to be recognised
// later (refresh tokens, authorization codes, confirmation tokens) are stored as SHA-256 digests.
// One connection serves all threads behind a mutex; each call is short.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

struct sqlite3;

namespace localstack {

struct User {
  std::string id;
  std::string email;
  std::string password_hash;
  std::string created_at;
  std::optional<std::string> confirmed_at;
  std::optional<std::string> last_sign_in_at;
  std::string updated_at;
};

struct FlowState {
  std::string id;
  std::string challenge;
  std::string method;  // "s256" or "plain"
  std::string redirect_to;
  std::optional<std::string> user_id;
  std::int64_t created_at = 0;
};

struct Confirmation {
  std::string user_id;
  std::string challenge;
  std::string method;
  std::string redirect_to;
  std::int64_t created_at = 0;
};

struct ServerSettings {
  bool proactive_enabled = true;
  std::string character_type = "chitose";
};

struct MailMessage {
  std::int64_t id = 0;
  std::string to;
  std::string subject;
  std::string link;
  std::string sent_at;
};

enum class RotateOutcome { rotated, not_found, reused };

struct Rotation {
  RotateOutcome outcome = RotateOutcome::not_found;
  std::string session_id;
  std::string user_id;
};

std::string iso_time(std::int64_t unix_seconds);
std::int64_t unix_now();

class Store {
 public:
  static selka::Result<std::unique_ptr<Store>> open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Fails with "exists" when the address is taken.
  selka::Result<User> create_user(const std::string& email, const std::string& password_hash, bool confirmed);
  std::optional<User> user_by_email(const std::string& email);
  std::optional<User> user_by_id(const std::string& id);
  void confirm_user(const std::string& user_id);
  void touch_sign_in(const std::string& user_id);

  std::string create_session(const std::string& user_id);
  bool session_active(const std::string& session_id);
  void revoke_session(const std::string& session_id);
  void revoke_user_sessions(const std::string& user_id);
  void revoke_other_sessions(const std::string& user_id, const std::string& keep_session_id);

  void add_refresh_token(const std::string& token_hash, const std::string& session_id, const std::string& user_id);
  // Replaces a live refresh token by a new one in one transaction. Presenting a token that was
  // already rotated away revokes its whole session, because it means the token was copied.
  Rotation rotate_refresh_token(const std::string& old_hash, const std::string& new_hash);

  void create_flow(const FlowState& flow);
  std::optional<FlowState> flow_by_id(const std::string& id, std::int64_t max_age_seconds);
  // Binds an authorization code to a flow (and its user).
  void set_flow_code(const std::string& flow_id, const std::string& code_hash, const std::string& user_id);
  void delete_flow(const std::string& flow_id);
  // Removes and returns the flow of a code, so each code works once.
  std::optional<FlowState> take_flow_by_code(const std::string& code_hash);

  void create_confirmation(const std::string& token_hash, const Confirmation& c);
  std::optional<Confirmation> take_confirmation(const std::string& token_hash);

  void add_mail(const MailMessage& m);
  std::vector<MailMessage> mail_for(const std::optional<std::string>& to);

  ServerSettings settings(const std::string& user_id);
  void save_settings(const std::string& user_id, const ServerSettings& s);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  std::mutex mutex_;
};

}  // namespace localstack
