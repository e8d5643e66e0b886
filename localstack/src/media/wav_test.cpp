#include "media/wav.hpp"

#include <gtest/gtest.h>

namespace localstack {
namespace {

TEST(Wav, EncodesAndParsesSixteenBitMono) {
  PcmAudio audio{16000, 1, {0, 32767, -32768, 1234}};
  std::string bytes = encode_wav(audio);
  ASSERT_EQ(bytes.size(), 44u + 8u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(36, 4), "data");
  auto back = parse_wav(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sample_rate, 16000u);
  EXPECT_EQ(back->samples, audio.samples);
  EXPECT_DOUBLE_EQ(back->seconds(), 4.0 / 16000);
  EXPECT_EQ(encode_wav(PcmAudio{}).size(), 44u);
}

TEST(Wav, NormalizeFixesPlaceholderSizesOfStreamingWriters) {
  std::string bytes = encode_wav(PcmAudio{22050, 1, {1, 2, 3}});
  for (std::size_t at : {4u, 40u}) {
    bytes[at] = '\x00';
    bytes[at + 1] = '\xf0';
    bytes[at + 2] = '\xff';
    bytes[at + 3] = '\x7f';
  }
  auto fixed = normalize_wav(bytes);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(*fixed, encode_wav(PcmAudio{22050, 1, {1, 2, 3}}));
}

TEST(Wav, RefusesOtherFormats) {
  std::string eight_bit = encode_wav(PcmAudio{16000, 1, {1}});
  eight_bit[34] = 8;
  std::string float_format = encode_wav(PcmAudio{16000, 1, {1}});
  float_format[20] = 3;
  for (const std::string& bad :
       {std::string("RIFF"), std::string("RIFF\0\0\0\0WAVEdata", 16), eight_bit, float_format, std::string(44, 'x')})
    EXPECT_FALSE(parse_wav(bad));
}

}  // namespace
}  // namespace localstack
