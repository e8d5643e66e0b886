#include "engines/transcription_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace localstack {
namespace {

using Action = TranscriptionStream::Action;

struct Message {
  bool binary;
  std::string payload;
  Action expected;
};

// Messages in order, each with the action it must produce; the limit is 8 bytes of audio.
struct Case {
  const char* name;
  std::vector<Message> messages;
  std::size_t audio_after;
};

TEST(TranscriptionStream, ActsOnEachMessageInTurn) {
  const std::string four(4, '\x01');
  const Case cases[] = {
      {"audio then finalize", {{true, four, Action::none}, {false, R"({"type":"finalize"})", Action::finalize}}, 4},
      {"exactly the limit", {{true, four, Action::none}, {true, four, Action::none}}, 8},
      {"one byte past the limit drops the audio", {{true, four, Action::none}, {true, four + "x", Action::too_long}}, 0},
      // A type of another JSON kind used to throw out of the network thread and end the server.
      {"type that is not text", {{false, R"({"type":1})", Action::none}, {false, R"({"type":["finalize"]})", Action::none}}, 0},
      {"not JSON, not an object, other type",
       {{false, "{", Action::none}, {false, R"(["finalize"])", Action::none}, {false, R"({"type":"start"})", Action::none}},
       0},
      {"nothing after the end",
       {{false, R"({"type":"finalize"})", Action::finalize},
        {true, four, Action::none},
        {false, R"({"type":"finalize"})", Action::none}},
       0},
      {"nothing after too long",
       {{true, std::string(9, 'a'), Action::too_long}, {false, R"({"type":"finalize"})", Action::none}},
       0},
  };
  for (const auto& c : cases) {
    TranscriptionStream stream(8);
    for (const auto& m : c.messages) EXPECT_EQ(stream.on_message(m.binary, m.payload), m.expected) << c.name;
    EXPECT_EQ(stream.audio_bytes(), c.audio_after) << c.name;
  }
}

TEST(TranscriptionStream, SamplesAreLittleEndianAndAnOddByteIsDropped) {
  TranscriptionStream stream(64);
  stream.on_message(true, std::string("\x01\x00\xff\xff", 4));
  stream.on_message(true, std::string("\x00\x80\x7f", 3));
  EXPECT_EQ(stream.take_samples(), (std::vector<std::int16_t>{1, -1, -32768}));
  EXPECT_EQ(stream.audio_bytes(), 0u);
}

}  // namespace
}  // namespace localstack
