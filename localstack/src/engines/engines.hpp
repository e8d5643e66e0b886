#pragma once
// The pluggable engines behind the backend: answers, speech and speech recognition.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "core/result.hpp"
#include "media/image_facts.hpp"
#include "store/store.hpp"
#include "media/wav.hpp"

namespace localstack {

enum class RespondKind { manual, proactive };

struct AnswerInput {
  RespondKind kind = RespondKind::manual;
  std::optional<std::string> text;
  std::vector<std::string_view> images;  // JPEG bytes in capture order
  std::vector<ImageFacts> facts;         // one per image
  std::optional<bool> screen_changed;    // nullopt on the account's first request
  double change = 0;                     // signature distance from the previous request
  ServerSettings settings;
};

struct AnswerOutput {
  bool respond = true;
  std::string text;
  nlohmann::json judge;  // proactive requests only
};

class AnswerEngine {
 public:
  virtual ~AnswerEngine() = default;
  virtual selka::Result<AnswerOutput> answer(const AnswerInput& input) = 0;
};

struct SpeechAudio {
  std::string bytes;
  std::string mime_type = "audio/wav";
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;
  virtual selka::Result<SpeechAudio> synthesize(const std::string& text) = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Returns the transcript as segments, meant to be joined without a separator.
  virtual selka::Result<std::vector<std::string>> recognize(const PcmAudio& audio) = 0;
};

// Composes a Japanese answer from the user's text and the measured screen facts, in the voice of
// the account's character, and declines proactive requests when the screen did not change.
class LocalAnswerEngine : public AnswerEngine {
 public:
  selka::Result<AnswerOutput> answer(const AnswerInput& input) override;
};

class OpenAiAnswerEngine : public AnswerEngine {
 public:
  explicit OpenAiAnswerEngine(const Config& config) : config_(config) {}
  selka::Result<AnswerOutput> answer(const AnswerInput& input) override;

 private:
  const Config& config_;
};

// Runs espeak-ng as a child process (no shell; the text goes through standard input).
class EspeakSpeechEngine : public SpeechEngine {
 public:
  EspeakSpeechEngine(std::string executable, std::string voice) : executable_(std::move(executable)), voice_(std::move(voice)) {}
  selka::Result<SpeechAudio> synthesize(const std::string& text) override;

 private:
  std::string executable_;
  std::string voice_;
};

class OpenAiSpeechEngine : public SpeechEngine {
 public:
  explicit OpenAiSpeechEngine(const Config& config) : config_(config) {}
  selka::Result<SpeechAudio> synthesize(const std::string& text) override;

 private:
  const Config& config_;
};

// Answers every utterance with an empty transcript and says once in the log why.
class NoRecognizer : public Recognizer {
 public:
  selka::Result<std::vector<std::string>> recognize(const PcmAudio& audio) override;

 private:
  std::atomic<bool> logged_{false};
};

// Answers utterances from a fixed list, in order, starting over after the last one. Each entry is
// a text or a list of texts (sent as separate transcript messages).
class ScriptedRecognizer : public Recognizer {
 public:
  static selka::Result<std::unique_ptr<ScriptedRecognizer>> from_json(const nlohmann::json& script);
  static selka::Result<std::unique_ptr<ScriptedRecognizer>> from_file(const std::string& path);
  selka::Result<std::vector<std::string>> recognize(const PcmAudio& audio) override;

 private:
  std::vector<std::vector<std::string>> script_;
  std::size_t next_ = 0;
  std::mutex mutex_;
};

class OpenAiRecognizer : public Recognizer {
 public:
  explicit OpenAiRecognizer(const Config& config) : config_(config) {}
  selka::Result<std::vector<std::string>> recognize(const PcmAudio& audio) override;

 private:
  const Config& config_;
};

struct Engines {
  std::unique_ptr<AnswerEngine> answer;
  std::unique_ptr<SpeechEngine> speech;
  std::unique_ptr<Recognizer> recognizer;
  std::string recognizer_name;
};

selka::Result<Engines> make_engines(const Config& config);

// Truncates UTF-8 text to at most `max_chars` code points.
std::string utf8_truncate(std::string_view text, std::size_t max_chars);

}  // namespace localstack
