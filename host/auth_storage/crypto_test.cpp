#include "auth_storage/crypto.hpp"

#include <gtest/gtest.h>

namespace selka::auth_crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
}

TEST(Base64, RefusesAnythingButTheCanonicalForm) {
  for (std::string_view text : {"Zg", "Zg=", "Z===", "====", "Zh==", "Zm9=", "Zm9v\n", " Zm9v",
                                "Zm=v", "Zm9vYg==Zm9v", "-_-_", "Zm9v====", "Zg==="}) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
  for (std::string_view text : {"", "ascii", "\xE3\x81\x82", "\xF0\x9F\x98\x80", "\xC2\x80",
                                "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(is_valid_utf8(text)) << text;
  }
  for (std::string_view text :
       {"\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x80\x80\xAF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE3\x81", "a\xE3", "\xFF"}) {
    EXPECT_FALSE(is_valid_utf8(text)) << text;
  }
}

TEST(AesGcm, MatchesThePublishedAes256Vector) {
  // Test case 14 of the published GCM test vectors (McGrew and Viega): zero key, zero IV, one zero
  // block.
  const AesGcm cipher(AesGcm::Key{});
  const auto sealed = cipher.seal(AesGcm::Nonce{}, std::string(16, '\0'));
  ASSERT_TRUE(sealed);
  std::vector<std::uint8_t> expected(12, 0);
  for (auto b : hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")) {
    expected.push_back(b);
  }
  EXPECT_EQ(*sealed, expected);
  EXPECT_EQ(cipher.open(*sealed).value(), std::string(16, '\0'));
}

TEST(AesGcm, OpenRefusesShortOrAlteredInput) {
  AesGcm::Key key{};
  key[0] = 1;
  const AesGcm cipher(key);
  auto sealed = cipher.seal(AesGcm::Nonce{{9}}, "hello").value();
  EXPECT_EQ(sealed.size(), 12 + 5 + 16u);
  EXPECT_EQ(cipher.open(sealed).value(), "hello");
  EXPECT_FALSE(cipher.open(std::span(sealed).first(27)));
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
    auto altered = sealed;
    altered[at] ^= 1;
    EXPECT_FALSE(cipher.open(altered)) << at;
  }
  EXPECT_FALSE(AesGcm(AesGcm::Key{}).open(sealed));
  // The empty text still carries its tag.
  auto empty = cipher.seal(AesGcm::Nonce{}, "").value();
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(cipher.open(empty).value(), "");
}

}  // namespace
}  // namespace selka::auth_crypto
