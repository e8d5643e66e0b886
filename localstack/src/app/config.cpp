#include "app/config.hpp"

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

namespace localstack {

namespace {

struct Setting {
  const char* flag;
  const char* help;
  bool is_bool;
  std::function<selka::Result<void>(Config&, const std::string&)> apply;
};

selka::Result<std::int64_t> to_int(const std::string& name, const std::string& v, std::int64_t lo, std::int64_t hi) {
  std::size_t used = 0;
  long long n = 0;
  try {
    n = std::stoll(v, &used);
  } catch (...) {
    used = 0;
  }
  if (used == 0 || used != v.size() || n < lo || n > hi)
    return selka::fail("--" + name + " needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  return n;
}

selka::Result<bool> to_bool(const std::string& name, const std::string& v) {
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  return selka::fail("--" + name + " needs true or false");
}

std::vector<std::string> split_list(const std::string& v) {
  std::vector<std::string> out;
  std::stringstream ss(v);
  std::string item;
  while (std::getline(ss, item, ',')) {
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

template <class T>
auto int_setting(T Config::*member, std::int64_t lo, std::int64_t hi, const char* flag) {
  return [=](Config& c, const std::string& v) -> selka::Result<void> {
    auto n = to_int(flag, v, lo, hi);
    if (!n) return std::unexpected(n.error());
    c.*member = static_cast<T>(*n);
    return {};
  };
}

auto string_setting(std::string Config::*member) {
  return [=](Config& c, const std::string& v) -> selka::Result<void> {
    c.*member = v;
    return {};
  };
}

auto choice_setting(std::string Config::*member, std::vector<std::string> choices, const char* flag) {
  return [=](Config& c, const std::string& v) -> selka::Result<void> {
    for (const auto& ch : choices)
      if (ch == v) {
        c.*member = v;
        return {};
      }
    std::string all;
    for (const auto& ch : choices) all += (all.empty() ? "" : ", ") + ch;
    return selka::fail(std::string("--") + flag + " must be one of: " + all);
  };
}

const std::vector<Setting>& settings() {
  static const std::vector<Setting> table = {
      {"data-dir", "folder for accounts, sessions, settings and the signing secret (default $XDG_DATA_HOME/selka-localstack)",
       false, string_setting(&Config::data_dir)},
      {"bind", "address to listen on (default 127.0.0.1; anything else is logged as a warning)", false,
       string_setting(&Config::bind)},
      {"backend-port", "backend API port, 0 picks a free one (default 8787)", false,
       int_setting(&Config::backend_port, 0, 65535, "backend-port")},
      {"auth-port", "auth service port, 0 picks a free one (default 54321)", false,
       int_setting(&Config::auth_port, 0, 65535, "auth-port")},
      {"web-port", "companion web page port, 0 picks a free one (default 5174)", false,
       int_setting(&Config::web_port, 0, 65535, "web-port")},
      {"publishable-key", "API key every auth request must carry", false, string_setting(&Config::publishable_key)},
      {"jwt-expiry", "access token lifetime in seconds (default 3600)", false,
       int_setting(&Config::jwt_expiry, 1, 604800, "jwt-expiry")},
      {"confirm-email", "new accounts must confirm their address before signing in (default false)", true,
       [](Config& c, const std::string& v) -> selka::Result<void> {
         auto b = to_bool("confirm-email", v);
         if (!b) return std::unexpected(b.error());
         c.confirm_email = *b;
         return {};
       }},
      {"demo-email", "address of the demo account created on first start; empty disables it (default demo@selka.test)", false,
       string_setting(&Config::demo_email)},
      {"demo-password", "password of the demo account (default selka-demo-123)", false, string_setting(&Config::demo_password)},
      {"allowed-origins", "comma-separated browser origins admitted by CORS (default selka://app)", false,
       [](Config& c, const std::string& v) -> selka::Result<void> {
         c.allowed_origins = split_list(v);
         return {};
       }},
      {"auth-public-url", "base URL of the auth service as browsers see it (default http://<bind>:<auth-port>)", false,
       string_setting(&Config::auth_public_url)},
      {"site-url", "where sign-in flows land when redirect_to is not allowed (default the web page's /desktop-auth/callback)",
       false, string_setting(&Config::site_url)},
      {"redirect-urls", "comma-separated URL prefixes allowed as redirect_to (default the web page's origin)", false,
       [](Config& c, const std::string& v) -> selka::Result<void> {
         c.redirect_urls = split_list(v);
         return {};
       }},
      {"deep-link", "deep link the web page sends the browser on to (default pavochat://auth/callback)", false,
       string_setting(&Config::deep_link)},
      {"password-cost", "scrypt N of new password hashes, a power of two (default 16384)", false,
       [](Config& c, const std::string& v) -> selka::Result<void> {
         auto n = to_int("password-cost", v, 1024, 1 << 20);
         if (!n) return std::unexpected(n.error());
         if ((*n & (*n - 1)) != 0) return selka::fail("--password-cost must be a power of two");
         c.password_cost = static_cast<std::uint64_t>(*n);
         return {};
       }},
      {"answer-engine", "local or openai (default local)", false,
       choice_setting(&Config::answer_engine, {"local", "openai"}, "answer-engine")},
      {"speech-engine", "espeak or openai (default espeak)", false,
       choice_setting(&Config::speech_engine, {"espeak", "openai"}, "speech-engine")},
      {"recognizer", "auto, none, openai or scripted (default auto: openai when a base URL is set, else none)", false,
       choice_setting(&Config::recognizer, {"auto", "none", "openai", "scripted"}, "recognizer")},
      {"updates-dir", "folder of releases served as the update channel at /updates/latest.json (default none: no update)", false,
       string_setting(&Config::updates_dir)},
      {"script-file", "JSON list of transcripts for the scripted recogniser", false, string_setting(&Config::script_file)},
      {"openai-base-url", "base URL of an OpenAI-compatible API, e.g. http://127.0.0.1:11434/v1", false,
       string_setting(&Config::openai_base_url)},
      {"openai-api-key", "API key for that endpoint (prefer the environment variable)", false,
       string_setting(&Config::openai_api_key)},
      {"openai-model", "chat model of the openai answer engine (default gpt-4o-mini)", false,
       string_setting(&Config::openai_model)},
      {"openai-speech-model", "speech model of the openai speech engine (default tts-1)", false,
       string_setting(&Config::openai_speech_model)},
      {"openai-speech-voice", "voice of the openai speech engine (default alloy)", false,
       string_setting(&Config::openai_speech_voice)},
      {"openai-transcribe-model", "model of the openai recogniser (default whisper-1)", false,
       string_setting(&Config::openai_transcribe_model)},
      {"openai-timeout", "seconds an OpenAI-compatible request may take (default 60)", false,
       int_setting(&Config::openai_timeout, 1, 600, "openai-timeout")},
      {"espeak-path", "espeak-ng executable (default espeak-ng)", false, string_setting(&Config::espeak_path)},
      {"espeak-voice", "espeak-ng voice (default ja)", false, string_setting(&Config::espeak_voice)},
      {"change-threshold", "mean per-channel difference (0-255) above which the screen counts as changed (default 6)", false,
       [](Config& c, const std::string& v) -> selka::Result<void> {
         char* end = nullptr;
         double d = std::strtod(v.c_str(), &end);
         if (v.empty() || *end != '\0' || !(d >= 0 && d <= 255))
           return selka::fail("--change-threshold needs a number from 0 to 255");
         c.change_threshold = d;
         return {};
       }},
      {"max-respond-bytes", "largest respond request body in bytes (default 16 MiB)", false,
       int_setting(&Config::max_respond_bytes, 1024, 1ll << 30, "max-respond-bytes")},
      {"max-images", "most screenImage parts in one respond request (default 8)", false,
       int_setting(&Config::max_images, 1, 64, "max-images")},
      {"max-audio-seconds", "longest utterance accepted, batch or streamed (default 30)", false,
       int_setting(&Config::max_audio_seconds, 1, 600, "max-audio-seconds")},
      {"io-threads", "network threads (default 2)", false, int_setting(&Config::io_threads, 1, 16, "io-threads")},
      {"worker-threads", "threads for request handling, engines and password hashing (default 2)", false,
       int_setting(&Config::worker_threads, 1, 16, "worker-threads")},
      {"header-timeout", "seconds a client has to send a request's header before it is dropped (default 30)", false,
       int_setting(&Config::header_timeout, 1, 3600, "header-timeout")},
  };
  return table;
}

std::string env_name(const char* flag) {
  std::string out = "SELKA_LOCALSTACK_";
  for (const char* p = flag; *p; ++p)
    out.push_back(*p == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  return out;
}

}  // namespace

selka::Result<ParsedArgs> parse_args(const std::vector<std::string>& args, const char* (*env)(const char*)) {
  ParsedArgs parsed;
  Config& config = parsed.config;
  if (const char* xdg = env("XDG_DATA_HOME"); xdg && *xdg) {
    config.data_dir = std::string(xdg) + "/selka-localstack";
  } else if (const char* home = env("HOME"); home && *home) {
    config.data_dir = std::string(home) + "/.local/share/selka-localstack";
  } else {
    config.data_dir = "selka-localstack-data";
  }

  for (const auto& s : settings()) {
    if (const char* v = env(env_name(s.flag).c_str())) {
      if (auto r = s.apply(config, v); !r) return selka::fail(r.error().message + " (from " + env_name(s.flag) + ")");
    }
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.show_help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return selka::fail("unexpected argument: " + arg);
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Setting* setting = nullptr;
    for (const auto& s : settings())
      if (name == s.flag) setting = &s;
    if (!setting) return selka::fail("unknown option --" + name + " (see --help)");
    if (!value) {
      if (setting->is_bool) {
        value = "true";
      } else {
        if (i + 1 >= args.size()) return selka::fail("--" + name + " needs a value");
        value = args[++i];
      }
    }
    if (auto r = setting->apply(config, *value); !r) return std::unexpected(r.error());
  }
  return parsed;
}

std::string help_text() {
  std::string out =
      "Usage: selka-localstack [options]\n\n"
      "Plays the backend API, the auth service and the companion web page on loopback.\n"
      "Every option can also be set through the environment variable shown.\n"
      "Boolean options take no value (true) or =true/=false.\n\n";
  for (const auto& s : settings()) {
    out += "  --" + std::string(s.flag) + (s.is_bool ? "" : " VALUE") + "\n      " + s.help + "\n      env " + env_name(s.flag) +
           "\n";
  }
  out += "  --help\n      show this text\n";
  return out;
}

bool is_loopback_host(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

}  // namespace localstack
