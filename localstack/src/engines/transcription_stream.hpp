#pragma once
// What the transcription socket does with each message it receives, apart from the socket: binary
// frames are PCM16 audio that accumulates up to a limit, a text {"type":"finalize"} ends the
// utterance, and everything after the end is ignored. The WebSocket session drives it, and so
// does the fuzz target without a network.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace localstack {

// The largest single WebSocket message the socket accepts; audio arrives in many small frames.
inline constexpr std::size_t kMaxStreamMessage = 256 * 1024;

class TranscriptionStream {
 public:
  enum class Action {
    none,      // keep reading
    finalize,  // run the recogniser on take_samples()
    too_long,  // close with a policy error; the audio is dropped
  };

  explicit TranscriptionStream(std::size_t max_audio_bytes) : max_audio_bytes_(max_audio_bytes) {}

  Action on_message(bool binary, std::string_view payload);

  // The little-endian samples received so far; a trailing odd byte is dropped. Empties the buffer.
  std::vector<std::int16_t> take_samples();

  std::size_t audio_bytes() const { return audio_.size(); }
  bool ended() const { return ended_; }

 private:
  std::size_t max_audio_bytes_;
  std::string audio_;
  bool ended_ = false;
};

}  // namespace localstack
