#include "engines/engines.hpp"

#include <gtest/gtest.h>

namespace localstack {
namespace {

ImageFacts blue_screen() {
  ImageFacts f;
  f.width = 1920;
  f.height = 1080;
  f.brightness = 70;
  f.colour_key = "blue";
  f.colour_name = "青";
  return f;
}

TEST(LocalAnswerEngine, ManualAnswerUsesTextFactsAndCharacter) {
  LocalAnswerEngine engine;
  AnswerInput in;
  in.text = "これ何？";
  in.facts = {blue_screen()};
  in.screen_changed = true;
  in.settings.character_type = "mao";
  auto out = engine.answer(in);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->respond);
  EXPECT_NE(out->text.find("「これ何？」"), std::string::npos);
  EXPECT_NE(out->text.find("1920×1080"), std::string::npos);
  EXPECT_NE(out->text.find("青"), std::string::npos);
  EXPECT_NE(out->text.find("変わりました"), std::string::npos);
  in.settings.character_type = "chitose";
  EXPECT_NE(engine.answer(in)->text.find("先輩"), std::string::npos);
}

TEST(LocalAnswerEngine, ProactiveDeclinesUnchangedScreensWithAReason) {
  LocalAnswerEngine engine;
  AnswerInput in;
  in.kind = RespondKind::proactive;
  in.facts = {blue_screen()};
  in.screen_changed = false;
  in.change = 1.5;
  auto quiet = engine.answer(in);
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->respond);
  EXPECT_EQ(quiet->judge["reason"], "screenUnchanged");
  EXPECT_EQ(quiet->judge["shouldRespond"], false);

  in.screen_changed = true;
  auto talk = engine.answer(in);
  EXPECT_TRUE(talk->respond);
  EXPECT_FALSE(talk->text.empty());
  EXPECT_EQ(talk->judge["reason"], "screenChanged");

  in.facts.clear();
  EXPECT_FALSE(engine.answer(in)->respond);
}

TEST(ScriptedRecognizer, AnswersInOrderAndStartsOver) {
  auto rec = ScriptedRecognizer::from_json(nlohmann::json::parse(R"(["一つ目", ["こん", "にちは"]])"));
  ASSERT_TRUE(rec);
  PcmAudio audio;
  EXPECT_EQ(*(*rec)->recognize(audio), std::vector<std::string>{"一つ目"});
  EXPECT_EQ(*(*rec)->recognize(audio), (std::vector<std::string>{"こん", "にちは"}));
  EXPECT_EQ(*(*rec)->recognize(audio), std::vector<std::string>{"一つ目"});
  EXPECT_FALSE(ScriptedRecognizer::from_json(nlohmann::json::parse("[]")));
  EXPECT_FALSE(ScriptedRecognizer::from_json(nlohmann::json::parse("[1]")));
  EXPECT_FALSE(ScriptedRecognizer::from_json(nlohmann::json::parse(R"({"a":"b"})")));
}

TEST(EspeakSpeechEngine, WritesAJapaneseWavWithCorrectSizes) {
  EspeakSpeechEngine engine("espeak-ng", "ja");
  auto audio = engine.synthesize("-v en こんにちは、先輩。");
  ASSERT_TRUE(audio) << audio.error().message;
  EXPECT_EQ(audio->mime_type, "audio/wav");
  auto wav = parse_wav(audio->bytes);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->channels, 1);
  EXPECT_GT(wav->seconds(), 0.3);
  EXPECT_EQ(audio->bytes.size(), 44 + wav->samples.size() * 2);
}

TEST(EspeakSpeechEngine, ReportsAMissingProgram) {
  EspeakSpeechEngine engine("/nonexistent/espeak-ng", "ja");
  EXPECT_FALSE(engine.synthesize("テスト"));
}

TEST(Utf8, TruncatesOnCodePoints) {
  EXPECT_EQ(utf8_truncate("あいうえお", 3), "あいう…");
  EXPECT_EQ(utf8_truncate("あい", 3), "あい");
}

}  // namespace
}  // namespace localstack
