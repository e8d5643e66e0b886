#include "engines/transcription_stream.hpp"

#include <nlohmann/json.hpp>

namespace localstack {

TranscriptionStream::Action TranscriptionStream::on_message(bool binary, std::string_view payload) {
  if (ended_) return Action::none;
  if (binary) {
    // Checked before appending, so the buffer never grows past the limit.
    if (payload.size() > max_audio_bytes_ - audio_.size()) {
      ended_ = true;
      audio_.clear();
      audio_.shrink_to_fit();
      return Action::too_long;
    }
    audio_.append(payload);
    return Action::none;
  }
  auto message = nlohmann::json::parse(payload, nullptr, false);
  if (message.is_object()) {
    auto type = message.find("type");
    if (type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "finalize") {
      ended_ = true;
      return Action::finalize;
    }
  }
  return Action::none;
}

std::vector<std::int16_t> TranscriptionStream::take_samples() {
  std::vector<std::int16_t> samples(audio_.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto lo = static_cast<unsigned char>(audio_[2 * i]);
    auto hi = static_cast<unsigned char>(audio_[2 * i + 1]);
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  audio_.clear();
  audio_.shrink_to_fit();
  return samples;
}

}  // namespace localstack
