#include "engines/engines.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "security/crypto.hpp"
#include "network/http_client.hpp"
#include "app/log.hpp"

extern char** environ;

namespace localstack {

std::string utf8_truncate(std::string_view text, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
      if (count == max_chars) return std::string(text.substr(0, i)) + "…";
      ++count;
    }
  }
  return std::string(text);
}

namespace {

struct Voice {
  const char* opener_changed;  // proactive comment on a changed screen
  const char* closing;         // last sentence of a manual answer
  const char* proactive_closing;
};

const Voice& voice_of(const std::string& character) {
  static const Voice haru{"画面が変わりましたね。", "何かお手伝いできることがあれば、いつでも言ってくださいね。",
                          "無理せず、少し休憩もはさんでくださいね。"};
  static const Voice mao{"おっ、画面が変わったね！", "ほかにも聞きたいことがあったら、なんでも言ってね！", "この調子でいこう！"};
  static const Voice chitose{"あ、先輩、画面が変わりましたね。", "先輩、ほかに気になることはありますか？",
                             "いま何をしてるんですか？"};
  if (character == "haru") return haru;
  if (character == "mao") return mao;
  return chitose;
}

std::string brightness_words(double b) {
  if (b < 60) return "かなり暗め";
  if (b < 110) return "少し暗め";
  if (b < 170) return "ふつうの明るさ";
  return "明るめ";
}

std::string describe_screen(const ImageFacts& f) {
  return "画面は" + std::to_string(f.width) + "×" + std::to_string(f.height) + "で、全体に" + brightness_words(f.brightness) +
         "、" + f.colour_name + "が多めです。";
}

nlohmann::json judge(bool respond, const std::string& reason, const AnswerInput& in, const char* engine) {
  nlohmann::json j{{"shouldRespond", respond}, {"reason", reason}, {"engine", engine}};
  if (in.screen_changed) {
    j["screenChanged"] = *in.screen_changed;
    j["change"] = std::round(in.change * 100) / 100;
  } else {
    j["screenChanged"] = nullptr;
  }
  return j;
}

}  // namespace

selka::Result<AnswerOutput> LocalAnswerEngine::answer(const AnswerInput& in) {
  const Voice& voice = voice_of(in.settings.character_type);
  AnswerOutput out;
  if (in.kind == RespondKind::proactive) {
    if (in.facts.empty()) {
      out.respond = false;
      out.judge = judge(false, "noScreen", in, "local");
      return out;
    }
    if (in.screen_changed && !*in.screen_changed) {
      out.respond = false;
      out.judge = judge(false, "screenUnchanged", in, "local");
      return out;
    }
    const ImageFacts& f = in.facts.front();
    out.text = std::string(voice.opener_changed) + "いまは" + f.colour_name + "が目立つ、" + brightness_words(f.brightness) +
               "の画面です。" + voice.proactive_closing;
    out.judge = judge(true, in.screen_changed ? "screenChanged" : "firstScreen", in, "local");
    return out;
  }

  std::string text;
  if (in.text && !in.text->empty()) text += "「" + utf8_truncate(*in.text, 60) + "」ですね。";
  if (in.facts.empty()) {
    text += "画面は届いていないので、言葉だけで答えますね。";
  } else {
    if (in.facts.size() > 1) text += "画面が" + std::to_string(in.facts.size()) + "枚届きました。1枚目の";
    text += describe_screen(in.facts.front());
    if (in.screen_changed)
      text += *in.screen_changed ? "前回から画面が変わりました。" : "前回から画面はほとんど変わっていません。";
  }
  text += voice.closing;
  out.text = std::move(text);
  return out;
}

namespace {

std::string character_prompt(const std::string& character) {
  if (character == "haru") return "あなたは落ち着いた世話焼きの「ハル」です。丁寧語で話します。";
  if (character == "mao") return "あなたはテンションの高い相棒「虹色まお」です。明るくくだけた口調で話します。";
  return "あなたは人懐こい後輩の男子学生「チトセ」です。ユーザーを「先輩」と呼び、質問が多めです。";
}

selka::Result<std::string> chat(const Config& config, const nlohmann::json& messages) {
  if (config.openai_base_url.empty()) return selka::fail("openai-base-url is not set");
  nlohmann::json body{{"model", config.openai_model}, {"messages", messages}};
  PostRequest req;
  req.url = join_url(config.openai_base_url, "chat/completions");
  req.bearer = config.openai_api_key;
  req.timeout_seconds = config.openai_timeout;
  req.json_body = body.dump();
  auto reply = http_post(req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return selka::fail("chat completion answered status " + std::to_string(reply->status));
  auto json = nlohmann::json::parse(reply->body, nullptr, false);
  if (!json.is_object() || !json.contains("choices") || !json["choices"].is_array() || json["choices"].empty())
    return selka::fail("chat completion answer has no choices");
  const auto& message = json["choices"][0]["message"];
  if (!message.is_object() || !message.contains("content") || !message["content"].is_string())
    return selka::fail("chat completion answer has no text");
  return message["content"].get<std::string>();
}

}  // namespace

selka::Result<AnswerOutput> OpenAiAnswerEngine::answer(const AnswerInput& in) {
  std::string system = character_prompt(in.settings.character_type) +
                       "デスクトップに住むAIコンパニオンとして、ユーザーの画面を見ながら日本語で短く（3文以内）答えます。";
  nlohmann::json content = nlohmann::json::array();
  std::string facts_text = "画面の情報: ";
  for (std::size_t i = 0; i < in.facts.size(); ++i) {
    const auto& f = in.facts[i];
    facts_text += std::to_string(i + 1) + "枚目 " + std::to_string(f.width) + "×" + std::to_string(f.height) + "、明るさ" +
                  std::to_string(static_cast<int>(f.brightness)) + "/255、主な色 " + f.colour_name + "。";
  }
  if (in.screen_changed)
    facts_text += *in.screen_changed ? "前回から画面が変わりました。" : "前回から画面はほとんど変わっていません。";
  if (in.kind == RespondKind::proactive) {
    system +=
        "これはユーザーが話しかけていない自発的な発話の機会です。話しかけるべきかを判断し、"
        "JSONだけで答えてください: {\"shouldRespond\": true または false, \"reason\": \"短い理由\", \"text\": "
        "\"話す内容（話さないなら空）\"}";
    content.push_back({{"type", "text"}, {"text", facts_text}});
  } else {
    content.push_back({{"type", "text"}, {"text", facts_text + "\nユーザー: " + in.text.value_or("")}});
  }
  for (auto image : in.images)
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + base64_encode(image)}}}});
  nlohmann::json messages =
      nlohmann::json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", content}}});
  auto reply = chat(config_, messages);
  if (!reply) return std::unexpected(reply.error());

  AnswerOutput out;
  if (in.kind == RespondKind::manual) {
    out.text = *reply;
    return out;
  }
  // Models wrap JSON in prose or code fences now and then; the outermost object is the answer.
  auto open = reply->find('{');
  auto close = reply->rfind('}');
  nlohmann::json verdict = open != std::string::npos && close != std::string::npos && close > open
                               ? nlohmann::json::parse(reply->substr(open, close - open + 1), nullptr, false)
                               : nlohmann::json();
  if (!verdict.is_object() || !verdict.contains("shouldRespond") || !verdict["shouldRespond"].is_boolean()) {
    out.respond = false;
    out.judge = judge(false, "unreadableJudgement", in, "openai");
    return out;
  }
  std::string text = verdict.contains("text") && verdict["text"].is_string() ? verdict["text"].get<std::string>() : "";
  out.respond = verdict["shouldRespond"].get<bool>() && !text.empty();
  out.text = out.respond ? text : "";
  out.judge = judge(out.respond,
                    verdict.contains("reason") && verdict["reason"].is_string() ? verdict["reason"].get<std::string>() : "model",
                    in, "openai");
  return out;
}

selka::Result<SpeechAudio> EspeakSpeechEngine::synthesize(const std::string& text) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return selka::fail("cannot create a pipe for espeak-ng");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return selka::fail("cannot create a pipe for espeak-ng");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{executable_, "-v", voice_, "-b", "1", "--stdin", "--stdout"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, executable_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return selka::fail("cannot start " + executable_ + ": " + std::strerror(rc));
  }
  // The text is small (an answer of a few sentences), far below the pipe's capacity, so writing
  // it whole before reading cannot block on a full output pipe.
  std::string input = text + "\n";
  std::size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);

  std::string wav;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool timed_out = false;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out_pipe[0], POLLIN, 0};
    int pr = poll(&pfd, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    wav.append(buf, static_cast<std::size_t>(n));
    if (wav.size() > 64u * 1024 * 1024) {
      timed_out = true;
      break;
    }
  }
  close(out_pipe[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return selka::fail("espeak-ng took too long");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return selka::fail("espeak-ng failed");
  auto fixed = normalize_wav(std::move(wav));
  if (!fixed) return selka::fail("espeak-ng wrote no usable WAV: " + fixed.error().message);
  return SpeechAudio{std::move(*fixed), "audio/wav"};
}

selka::Result<SpeechAudio> OpenAiSpeechEngine::synthesize(const std::string& text) {
  if (config_.openai_base_url.empty()) return selka::fail("openai-base-url is not set");
  PostRequest req;
  req.url = join_url(config_.openai_base_url, "audio/speech");
  req.bearer = config_.openai_api_key;
  req.timeout_seconds = config_.openai_timeout;
  req.json_body = nlohmann::json{
      {"model", config_.openai_speech_model},
      {"voice", config_.openai_speech_voice},
      {"input", text},
      {"response_format",
       "wav"}}.dump();
  auto reply = http_post(req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return selka::fail("speech endpoint answered status " + std::to_string(reply->status));
  if (reply->body.empty()) return selka::fail("speech endpoint answered no audio");
  SpeechAudio audio;
  if (reply->body.compare(0, 4, "RIFF") == 0) {
    auto fixed = normalize_wav(std::move(reply->body));
    if (!fixed) return selka::fail("speech endpoint answered a broken WAV: " + fixed.error().message);
    audio.bytes = std::move(*fixed);
  } else {
    audio.bytes = std::move(reply->body);
    auto semi = reply->content_type.find(';');
    audio.mime_type = reply->content_type.substr(0, semi);
    if (audio.mime_type.rfind("audio/", 0) != 0) return selka::fail("speech endpoint answered no audio");
  }
  return audio;
}

selka::Result<std::vector<std::string>> NoRecognizer::recognize(const PcmAudio&) {
  if (!logged_.exchange(true)) log_line("no recogniser is set; transcription answers empty text");
  return std::vector<std::string>{};
}

selka::Result<std::unique_ptr<ScriptedRecognizer>> ScriptedRecognizer::from_json(const nlohmann::json& script) {
  if (!script.is_array() || script.empty()) return selka::fail("the transcript script must be a non-empty JSON list");
  auto rec = std::unique_ptr<ScriptedRecognizer>(new ScriptedRecognizer());
  for (const auto& entry : script) {
    std::vector<std::string> segments;
    if (entry.is_string()) {
      segments.push_back(entry.get<std::string>());
    } else if (entry.is_array()) {
      for (const auto& s : entry) {
        if (!s.is_string()) return selka::fail("transcript script entries must be texts or lists of texts");
        segments.push_back(s.get<std::string>());
      }
    } else {
      return selka::fail("transcript script entries must be texts or lists of texts");
    }
    rec->script_.push_back(std::move(segments));
  }
  return rec;
}

selka::Result<std::unique_ptr<ScriptedRecognizer>> ScriptedRecognizer::from_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return selka::fail("cannot read the transcript script " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto json = nlohmann::json::parse(ss.str(), nullptr, false);
  if (json.is_discarded()) return selka::fail("the transcript script " + path + " is not JSON");
  return from_json(json);
}

selka::Result<std::vector<std::string>> ScriptedRecognizer::recognize(const PcmAudio&) {
  std::lock_guard lock(mutex_);
  auto segments = script_[next_];
  next_ = (next_ + 1) % script_.size();
  return segments;
}

selka::Result<std::vector<std::string>> OpenAiRecognizer::recognize(const PcmAudio& audio) {
  PostRequest req;
  req.url = join_url(config_.openai_base_url, "audio/transcriptions");
  req.bearer = config_.openai_api_key;
  req.timeout_seconds = config_.openai_timeout;
  req.fields = {{"model", config_.openai_transcribe_model}, {"language", "ja"}, {"response_format", "json"}};
  req.files.push_back(FilePart{"file", "voice.wav", "audio/wav", encode_wav(audio)});
  auto reply = http_post(req);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return selka::fail("transcription endpoint answered status " + std::to_string(reply->status));
  auto json = nlohmann::json::parse(reply->body, nullptr, false);
  if (!json.is_object() || !json.contains("text") || !json["text"].is_string())
    return selka::fail("transcription endpoint answered no text");
  std::string text = json["text"].get<std::string>();
  if (text.empty()) return std::vector<std::string>{};
  return std::vector<std::string>{text};
}

selka::Result<Engines> make_engines(const Config& config) {
  Engines engines;
  if (config.answer_engine == "openai") {
    if (config.openai_base_url.empty()) return selka::fail("--answer-engine openai needs --openai-base-url");
    engines.answer = std::make_unique<OpenAiAnswerEngine>(config);
  } else {
    engines.answer = std::make_unique<LocalAnswerEngine>();
  }
  if (config.speech_engine == "openai") {
    if (config.openai_base_url.empty()) return selka::fail("--speech-engine openai needs --openai-base-url");
    engines.speech = std::make_unique<OpenAiSpeechEngine>(config);
  } else {
    engines.speech = std::make_unique<EspeakSpeechEngine>(config.espeak_path, config.espeak_voice);
  }
  std::string rec = config.recognizer;
  if (rec == "auto") rec = !config.script_file.empty() ? "scripted" : !config.openai_base_url.empty() ? "openai" : "none";
  if (rec == "scripted") {
    if (config.script_file.empty()) return selka::fail("--recognizer scripted needs --script-file");
    auto scripted = ScriptedRecognizer::from_file(config.script_file);
    if (!scripted) return std::unexpected(scripted.error());
    engines.recognizer = std::move(*scripted);
  } else if (rec == "openai") {
    if (config.openai_base_url.empty()) return selka::fail("--recognizer openai needs --openai-base-url");
    engines.recognizer = std::make_unique<OpenAiRecognizer>(config);
  } else {
    engines.recognizer = std::make_unique<NoRecognizer>();
  }
  engines.recognizer_name = rec;
  return engines;
}

}  // namespace localstack
