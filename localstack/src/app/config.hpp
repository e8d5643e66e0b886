#pragma once
// Settings of the local stack. Every setting has a command-line flag and an environment variable
// (SELKA_LOCALSTACK_ followed by the flag name in upper case with '_' for '-'); a flag wins over
// the environment, which wins over the default.

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace localstack {

struct Config {
  std::string data_dir;
  std::string bind = "127.0.0.1";
  std::uint16_t backend_port = 8787;
  std::uint16_t auth_port = 54321;
  std::uint16_t web_port = 5174;

  std::string publishable_key = SELKA_DEFAULT_PUBLISHABLE_KEY;  // config/defaults.json
  std::int64_t jwt_expiry = 3600;
  bool confirm_email = false;
  std::string demo_email = "demo@selka.test";
  std::string demo_password = "selka-demo-123";
  std::vector<std::string> allowed_origins{"selka://app"};
  std::string auth_public_url;             // empty: derived from bind address and auth port
  std::string site_url;                    // empty: the web page's callback URL
  std::vector<std::string> redirect_urls;  // empty: the web page's origin
  std::string deep_link = "pavochat://auth/callback";
  std::uint64_t password_cost = 16384;

  std::string answer_engine = "local";
  std::string speech_engine = "espeak";
  std::string recognizer = "auto";
  std::string script_file;
  std::string updates_dir;  // release folder of the update channel; empty: no update offered

  std::string openai_base_url;
  std::string openai_api_key;
  std::string openai_model = "gpt-4o-mini";
  std::string openai_speech_model = "tts-1";
  std::string openai_speech_voice = "alloy";
  std::string openai_transcribe_model = "whisper-1";
  std::int64_t openai_timeout = 60;

  std::string espeak_path = "espeak-ng";
  std::string espeak_voice = "ja";
  double change_threshold = 6.0;

  std::size_t max_respond_bytes = 16u * 1024 * 1024;
  std::size_t max_images = 8;
  std::int64_t max_audio_seconds = 30;
  int io_threads = 2;
  int worker_threads = 2;
  std::int64_t header_timeout = 30;  // seconds a client has to send a request's header
};

struct ParsedArgs {
  Config config;
  bool show_help = false;
};

// Parses flags over the environment. `env` looks a variable up (nullptr when unset), so tests can
// pass their own environment.
selka::Result<ParsedArgs> parse_args(const std::vector<std::string>& args, const char* (*env)(const char*));

std::string help_text();

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const std::string& host);

}  // namespace localstack
