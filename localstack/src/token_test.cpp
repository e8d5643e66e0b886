#include "token.hpp"

#include <gtest/gtest.h>

#include "crypto.hpp"

namespace localstack {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";

TEST(Token, SignedTokenVerifiesUntilItExpires) {
  std::string token = sign_token({{"sub", "u1"}, {"exp", 1000}}, kSecret);
  auto ok = verify_token(token, kSecret, 999);
  ASSERT_EQ(ok.status, TokenStatus::valid);
  EXPECT_EQ(ok.claims["sub"], "u1");
  EXPECT_EQ(verify_token(token, kSecret, 1000).status, TokenStatus::expired);
  EXPECT_EQ(verify_token(token, "another secret of enough length!", 0).status, TokenStatus::bad_signature);
}

TEST(Token, RefusesForgedAndMalformedTokens) {
  std::string token = sign_token({{"sub", "u1"}, {"exp", 5000}}, kSecret);
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  std::string header = token.substr(0, dot1);
  std::string sig = token.substr(dot2 + 1);
  std::string forged_payload = base64url_encode(R"({"sub":"admin","exp":5000})");
  std::string none_header = base64url_encode(R"({"alg":"none","typ":"JWT"})");
  std::string hs512_header = base64url_encode(R"({"alg":"HS512","typ":"JWT"})");
  std::string payload = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string no_exp = header + "." + base64url_encode(R"({"sub":"u1"})");
  no_exp += "." + base64url_encode(hmac_sha256(kSecret, no_exp));
  std::string text_exp = header + "." + base64url_encode(R"({"sub":"u1","exp":"9999999999"})");
  text_exp += "." + base64url_encode(hmac_sha256(kSecret, text_exp));

  EXPECT_EQ(verify_token(header + "." + forged_payload + "." + sig, kSecret, 0).status, TokenStatus::bad_signature);
  struct Case {
    const char* what;
    std::string token;
  } malformed[] = {
      {"empty", ""},
      {"two parts", header + "." + payload},
      {"four parts", token + ".x"},
      {"alg none without signature", none_header + "." + payload + "."},
      {"alg none with the original signature", none_header + "." + payload + "." + sig},
      {"another algorithm", hs512_header + "." + payload + "." + sig},
      {"not base64url", header + ".%%%." + sig},
      {"no exp", no_exp},
      {"exp as text", text_exp},
      {"oversized", std::string(9000, 'a')},
  };
  for (const auto& c : malformed) EXPECT_EQ(verify_token(c.token, kSecret, 0).status, TokenStatus::malformed) << c.what;
}

}  // namespace
}  // namespace localstack
