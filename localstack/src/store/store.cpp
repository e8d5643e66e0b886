#include "store/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "security/crypto.hpp"

namespace localstack {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string iso_time(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

namespace {

// A prepared statement with positional binding. Errors from SQLite inside a call are programming
// or disk faults; they surface as exceptions that the request boundary turns into a 500 reply.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite prepare failed: ") + sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(const std::string& v) {
    sqlite3_bind_text(stmt_, ++index_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(const std::optional<std::string>& v) {
    if (v) return bind(*v);
    sqlite3_bind_null(stmt_, ++index_);
    return *this;
  }
  Stmt& bind(std::int64_t v) {
    sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  // True while there is a row.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("sqlite step failed: ") + sqlite3_errmsg(db_));
  }
  int step_rc() { return sqlite3_step(stmt_); }
  std::string text(int col) {
    auto p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::optional<std::string> opt_text(int col) {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + message);
  }
}

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  confirmed_at TEXT,
  last_sign_in_at TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  user_id TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS refresh_session ON refresh_tokens(session_id);
CREATE TABLE IF NOT EXISTS flow_states (
  id TEXT PRIMARY KEY,
  code_hash TEXT UNIQUE,
  user_id TEXT,
  challenge TEXT NOT NULL,
  method TEXT NOT NULL,
  redirect_to TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS confirmations (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  challenge TEXT NOT NULL,
  method TEXT NOT NULL,
  redirect_to TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS mailbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  recipient TEXT NOT NULL,
  subject TEXT NOT NULL,
  link TEXT NOT NULL,
  sent_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  user_id TEXT PRIMARY KEY,
  proactive_enabled INTEGER NOT NULL,
  character_type TEXT NOT NULL
);
)sql";

User read_user(Stmt& s) { return User{s.text(0), s.text(1), s.text(2), s.text(3), s.opt_text(4), s.opt_text(5), s.text(6)}; }

constexpr const char* kUserColumns = "id, email, password_hash, created_at, confirmed_at, last_sign_in_at, updated_at";

}  // namespace

selka::Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return selka::fail("cannot open database " + path + ": " + message);
  }
  sqlite3_busy_timeout(db, 5000);
  try {
    exec(db, kSchema);
  } catch (const std::exception& e) {
    sqlite3_close(db);
    return selka::fail(std::string("cannot prepare database: ") + e.what());
  }
  return std::unique_ptr<Store>(new Store(db));
}

Store::~Store() { sqlite3_close(db_); }

selka::Result<User> Store::create_user(const std::string& email, const std::string& password_hash, bool confirmed) {
  std::lock_guard lock(mutex_);
  std::string now = iso_time(unix_now());
  User u{random_uuid(), email, password_hash, now, confirmed ? std::optional(now) : std::nullopt, std::nullopt, now};
  Stmt s(db_, "INSERT INTO users (id, email, password_hash, created_at, confirmed_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(u.id).bind(u.email).bind(u.password_hash).bind(u.created_at).bind(u.confirmed_at).bind(u.updated_at);
  int rc = s.step_rc();
  if (rc == SQLITE_CONSTRAINT) return selka::fail("exists");
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("sqlite insert failed: ") + sqlite3_errmsg(db_));
  return u;
}

std::optional<User> Store::user_by_email(const std::string& email) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?").c_str());
  s.bind(email);
  if (!s.step()) return std::nullopt;
  return read_user(s);
}

std::optional<User> Store::user_by_id(const std::string& id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, (std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?").c_str());
  s.bind(id);
  if (!s.step()) return std::nullopt;
  return read_user(s);
}

void Store::confirm_user(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::string now = iso_time(unix_now());
  Stmt s(db_, "UPDATE users SET confirmed_at = COALESCE(confirmed_at, ?), updated_at = ? WHERE id = ?");
  s.bind(now).bind(now).bind(user_id).step();
}

void Store::touch_sign_in(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::string now = iso_time(unix_now());
  Stmt s(db_, "UPDATE users SET last_sign_in_at = ?, updated_at = ? WHERE id = ?");
  s.bind(now).bind(now).bind(user_id).step();
}

std::string Store::create_session(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::string id = random_uuid();
  Stmt s(db_, "INSERT INTO sessions (id, user_id, created_at) VALUES (?, ?, ?)");
  s.bind(id).bind(user_id).bind(unix_now()).step();
  return id;
}

bool Store::session_active(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT revoked FROM sessions WHERE id = ?");
  s.bind(session_id);
  return s.step() && s.integer(0) == 0;
}

void Store::revoke_session(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  exec(db_, "BEGIN IMMEDIATE");
  Stmt(db_, "UPDATE sessions SET revoked = 1 WHERE id = ?").bind(session_id).step();
  Stmt(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE session_id = ?").bind(session_id).step();
  exec(db_, "COMMIT");
}

void Store::revoke_user_sessions(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  exec(db_, "BEGIN IMMEDIATE");
  Stmt(db_, "UPDATE sessions SET revoked = 1 WHERE user_id = ?").bind(user_id).step();
  Stmt(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ?").bind(user_id).step();
  exec(db_, "COMMIT");
}

void Store::revoke_other_sessions(const std::string& user_id, const std::string& keep_session_id) {
  std::lock_guard lock(mutex_);
  exec(db_, "BEGIN IMMEDIATE");
  Stmt(db_, "UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ?").bind(user_id).bind(keep_session_id).step();
  Stmt(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ? AND session_id <> ?")
      .bind(user_id)
      .bind(keep_session_id)
      .step();
  exec(db_, "COMMIT");
}

void Store::add_refresh_token(const std::string& token_hash, const std::string& session_id, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "INSERT INTO refresh_tokens (token_hash, session_id, user_id, created_at) VALUES (?, ?, ?, ?)");
  s.bind(token_hash).bind(session_id).bind(user_id).bind(unix_now()).step();
}

Rotation Store::rotate_refresh_token(const std::string& old_hash, const std::string& new_hash) {
  std::lock_guard lock(mutex_);
  exec(db_, "BEGIN IMMEDIATE");
  Rotation r;
  try {
    Stmt find(db_,
              "SELECT t.session_id, t.user_id, t.revoked, s.revoked FROM refresh_tokens t "
              "JOIN sessions s ON s.id = t.session_id WHERE t.token_hash = ?");
    find.bind(old_hash);
    if (!find.step()) {
      r.outcome = RotateOutcome::not_found;
    } else {
      r.session_id = find.text(0);
      r.user_id = find.text(1);
      bool token_revoked = find.integer(2) != 0;
      bool session_revoked = find.integer(3) != 0;
      if (session_revoked) {
        r.outcome = RotateOutcome::not_found;
      } else if (token_revoked) {
        r.outcome = RotateOutcome::reused;
        Stmt(db_, "UPDATE sessions SET revoked = 1 WHERE id = ?").bind(r.session_id).step();
        Stmt(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE session_id = ?").bind(r.session_id).step();
      } else {
        r.outcome = RotateOutcome::rotated;
        Stmt(db_, "UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ?").bind(old_hash).step();
        Stmt(db_, "INSERT INTO refresh_tokens (token_hash, session_id, user_id, created_at) VALUES (?, ?, ?, ?)")
            .bind(new_hash)
            .bind(r.session_id)
            .bind(r.user_id)
            .bind(unix_now())
            .step();
      }
    }
    exec(db_, "COMMIT");
  } catch (...) {
    exec(db_, "ROLLBACK");
    throw;
  }
  return r;
}

void Store::create_flow(const FlowState& f) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "INSERT INTO flow_states (id, user_id, challenge, method, redirect_to, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(f.id).bind(f.user_id).bind(f.challenge).bind(f.method).bind(f.redirect_to).bind(f.created_at).step();
}

std::optional<FlowState> Store::flow_by_id(const std::string& id, std::int64_t max_age_seconds) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "SELECT id, challenge, method, redirect_to, user_id, created_at FROM flow_states WHERE id = ? AND code_hash IS NULL AND "
         "created_at >= ?");
  s.bind(id).bind(unix_now() - max_age_seconds);
  if (!s.step()) return std::nullopt;
  return FlowState{s.text(0), s.text(1), s.text(2), s.text(3), s.opt_text(4), s.integer(5)};
}

void Store::set_flow_code(const std::string& flow_id, const std::string& code_hash, const std::string& user_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "UPDATE flow_states SET code_hash = ?, user_id = ?, created_at = ? WHERE id = ?");
  s.bind(code_hash).bind(user_id).bind(unix_now()).bind(flow_id).step();
}

void Store::delete_flow(const std::string& flow_id) {
  std::lock_guard lock(mutex_);
  Stmt(db_, "DELETE FROM flow_states WHERE id = ?").bind(flow_id).step();
}

std::optional<FlowState> Store::take_flow_by_code(const std::string& code_hash) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "DELETE FROM flow_states WHERE code_hash = ? RETURNING id, challenge, method, redirect_to, user_id, created_at");
  s.bind(code_hash);
  if (!s.step()) return std::nullopt;
  FlowState f{s.text(0), s.text(1), s.text(2), s.text(3), s.opt_text(4), s.integer(5)};
  while (s.step()) {
  }
  return f;
}

void Store::create_confirmation(const std::string& token_hash, const Confirmation& c) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "INSERT INTO confirmations (token_hash, user_id, challenge, method, redirect_to, created_at) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(token_hash).bind(c.user_id).bind(c.challenge).bind(c.method).bind(c.redirect_to).bind(c.created_at).step();
}

std::optional<Confirmation> Store::take_confirmation(const std::string& token_hash) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "DELETE FROM confirmations WHERE token_hash = ? RETURNING user_id, challenge, method, redirect_to, created_at");
  s.bind(token_hash);
  if (!s.step()) return std::nullopt;
  Confirmation c{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)};
  while (s.step()) {
  }
  return c;
}

void Store::add_mail(const MailMessage& m) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "INSERT INTO mailbox (recipient, subject, link, sent_at) VALUES (?, ?, ?, ?)");
  s.bind(m.to).bind(m.subject).bind(m.link).bind(m.sent_at).step();
}

std::vector<MailMessage> Store::mail_for(const std::optional<std::string>& to) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT id, recipient, subject, link, sent_at FROM mailbox WHERE ?1 IS NULL OR recipient = ?1 ORDER BY id");
  s.bind(to);
  std::vector<MailMessage> out;
  while (s.step()) out.push_back(MailMessage{s.integer(0), s.text(1), s.text(2), s.text(3), s.text(4)});
  return out;
}

ServerSettings Store::settings(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  Stmt s(db_, "SELECT proactive_enabled, character_type FROM settings WHERE user_id = ?");
  s.bind(user_id);
  if (!s.step()) return ServerSettings{};
  return ServerSettings{s.integer(0) != 0, s.text(1)};
}

void Store::save_settings(const std::string& user_id, const ServerSettings& v) {
  std::lock_guard lock(mutex_);
  Stmt s(db_,
         "INSERT INTO settings (user_id, proactive_enabled, character_type) VALUES (?, ?, ?) "
         "ON CONFLICT(user_id) DO UPDATE SET proactive_enabled = excluded.proactive_enabled, character_type = "
         "excluded.character_type");
  s.bind(user_id).bind(std::int64_t{v.proactive_enabled ? 1 : 0}).bind(v.character_type).step();
}

}  // namespace localstack
