#include "media/wav.hpp"

#include <algorithm>
#include <cstring>

namespace localstack {

namespace {
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Layout {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::size_t data_offset = 0;
  std::size_t data_size = 0;
};

selka::Result<Layout> layout(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return selka::fail("audio is not a WAV file");
  Layout l;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    std::string_view id = b.substr(pos, 4);
    std::size_t size = u32(b, pos + 4);
    std::size_t body = pos + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > b.size()) return selka::fail("WAV fmt chunk is truncated");
      std::uint16_t format = u16(b, body);
      l.channels = u16(b, body + 2);
      l.sample_rate = u32(b, body + 4);
      std::uint16_t bits = u16(b, body + 14);
      if (format != 1 || bits != 16) return selka::fail("WAV audio must be 16-bit PCM");
      if (l.channels == 0 || l.channels > 8 || l.sample_rate < 1000 || l.sample_rate > 192000)
        return selka::fail("WAV audio has an unusable format");
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return selka::fail("WAV data comes before its format");
      l.data_offset = body;
      l.data_size = std::min(size, b.size() - body);
      l.data_size -= l.data_size % 2;
      return l;
    }
    if (size > b.size() - body) return selka::fail("WAV chunk runs past the end of the file");
    pos = body + size + (size & 1);
  }
  return selka::fail("WAV file has no data chunk");
}
}  // namespace

selka::Result<PcmAudio> parse_wav(std::string_view bytes) {
  auto l = layout(bytes);
  if (!l) return std::unexpected(l.error());
  PcmAudio audio;
  audio.sample_rate = l->sample_rate;
  audio.channels = l->channels;
  audio.samples.resize(l->data_size / 2);
  for (std::size_t i = 0; i < audio.samples.size(); ++i)
    audio.samples[i] = static_cast<std::int16_t>(u16(bytes, l->data_offset + 2 * i));
  return audio;
}

std::string encode_wav(const PcmAudio& audio) {
  std::string out;
  auto data_bytes = static_cast<std::uint32_t>(audio.samples.size() * 2);
  out.reserve(44 + data_bytes);
  out.append("RIFF");
  put32(out, 36 + data_bytes);
  out.append("WAVEfmt ");
  put32(out, 16);
  put16(out, 1);
  put16(out, audio.channels);
  put32(out, audio.sample_rate);
  put32(out, audio.sample_rate * audio.channels * 2);
  put16(out, static_cast<std::uint16_t>(audio.channels * 2));
  put16(out, 16);
  out.append("data");
  put32(out, data_bytes);
  for (std::int16_t s : audio.samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

selka::Result<std::string> normalize_wav(std::string bytes) {
  auto l = layout(bytes);
  if (!l) return std::unexpected(l.error());
  bytes.resize(l->data_offset + l->data_size);
  set32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
  set32(bytes, l->data_offset - 4, static_cast<std::uint32_t>(l->data_size));
  return bytes;
}

}  // namespace localstack
