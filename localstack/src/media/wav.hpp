#pragma once
// Reading and writing the PCM WAV files that travel through the backend: uploaded utterances
// (16-bit mono) and synthesised answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace localstack {

struct PcmAudio {
  std::uint32_t sample_rate = 16000;
  std::uint16_t channels = 1;
  std::vector<std::int16_t> samples;  // interleaved when channels > 1
  double seconds() const { return sample_rate && channels ? static_cast<double>(samples.size()) / channels / sample_rate : 0; }
};

// Accepts RIFF/WAVE with a 16-bit PCM "fmt " chunk and a "data" chunk; other chunks are skipped.
// Sizes that run past the end of the file (as streaming writers leave them) are clamped.
selka::Result<PcmAudio> parse_wav(std::string_view bytes);
std::string encode_wav(const PcmAudio& audio);
// Rewrites the RIFF and data sizes of a 16-bit PCM WAV produced by a streaming writer, which
// leaves placeholder sizes in the header.
selka::Result<std::string> normalize_wav(std::string bytes);

}  // namespace localstack
