#include "security/token.hpp"

#include <gtest/gtest.h>

#include "security/crypto.hpp"

namespace localstack {
namespace {

const std::string kSecret = "0123456789abcdef0123456789abcdef";
const std::string kIssuer = "http://127.0.0.1:54321/auth/v1";

// A token signed by hand, the way any other JWT library would write it, so that the checks do
// not rest on the signing half agreeing with itself.
std::string hand_signed(const std::string& header_json, const std::string& payload_json, const std::string& secret = kSecret) {
  std::string input = base64url_encode(header_json) + "." + base64url_encode(payload_json);
  return input + "." + base64url_encode(hmac_sha256(secret, input));
}

TEST(Token, SignedTokenVerifiesUntilItExpires) {
  std::string token = sign_token({{"sub", "u1"}, {"iss", kIssuer}, {"exp", 1000}, {"email", "あ@example.jp"}}, kSecret);
  auto ok = verify_token(token, kSecret, kIssuer, 999);
  ASSERT_EQ(ok.status, TokenStatus::valid);
  EXPECT_EQ(ok.claims["sub"], "u1");
  EXPECT_EQ(ok.claims["email"], "あ@example.jp");
  EXPECT_EQ(verify_token(token, kSecret, kIssuer, 1000).status, TokenStatus::expired);
  EXPECT_EQ(verify_token(token, "another secret of enough length!", kIssuer, 0).status, TokenStatus::bad_signature);
}

TEST(Token, KeepsTheFormatOtherClientsRead) {
  // The auth client decodes the payload itself and other HS256 verifiers check the signature: the
  // header is the standard one and a token signed by hand verifies as well.
  std::string token = sign_token({{"sub", "u1"}, {"iss", kIssuer}, {"exp", 1000}}, kSecret);
  EXPECT_EQ(base64url_decode(token.substr(0, token.find('.'))), R"({"alg":"HS256","typ":"JWT"})");
  auto dot = token.rfind('.');
  EXPECT_EQ(base64url_decode(token.substr(dot + 1)), hmac_sha256(kSecret, token.substr(0, dot)));
  std::string by_hand = hand_signed(R"({"alg":"HS256","typ":"JWT"})", R"({"sub":"u2","iss":")" + kIssuer + R"(","exp":1000})");
  EXPECT_EQ(verify_token(by_hand, kSecret, kIssuer, 0).status, TokenStatus::valid);
}

TEST(Token, RefusesForgedMalformedAndForeignTokens) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string claims = R"({"sub":"u1","iss":")" + kIssuer + R"(","exp":5000})";
  std::string token = hand_signed(hs256, claims);
  auto dot1 = token.find('.');
  auto dot2 = token.rfind('.');
  std::string header = token.substr(0, dot1);
  std::string payload = token.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string sig = token.substr(dot2 + 1);
  std::string none_header = base64url_encode(R"({"alg":"none","typ":"JWT"})");
  // 32 bytes take 43 base64url characters, whose last two bits are unused: setting them spells
  // the same bytes another way, which a verifier comparing canonical text must refuse.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string respelled_sig = sig;
  respelled_sig.back() = alphabet[alphabet.find(sig.back()) ^ 1];

  struct Case {
    const char* what;
    std::string token;
    TokenStatus status;
  } cases[] = {
      {"a forged payload", header + "." + base64url_encode(R"({"sub":"admin","exp":5000})") + "." + sig,
       TokenStatus::bad_signature},
      {"another secret", hand_signed(hs256, claims, "another secret of enough length!"), TokenStatus::bad_signature},
      {"the signature respelled", header + "." + payload + "." + respelled_sig, TokenStatus::bad_signature},
      {"empty", "", TokenStatus::malformed},
      {"two parts", header + "." + payload, TokenStatus::malformed},
      {"four parts", token + ".x", TokenStatus::malformed},
      {"alg none without signature", none_header + "." + payload + ".", TokenStatus::malformed},
      {"alg none with the original signature", none_header + "." + payload + "." + sig, TokenStatus::malformed},
      {"HS512 signed with the same secret", hand_signed(R"({"alg":"HS512","typ":"JWT"})", claims), TokenStatus::malformed},
      {"RS256 naming the secret as its key", hand_signed(R"({"alg":"RS256","typ":"JWT"})", claims), TokenStatus::malformed},
      {"no alg", hand_signed(R"({"typ":"JWT"})", claims), TokenStatus::malformed},
      {"not base64url", header + ".%%%." + sig, TokenStatus::malformed},
      {"a valid token with a NUL and more after it", token + std::string(1, '\0') + "x", TokenStatus::malformed},
      {"no exp", hand_signed(hs256, R"({"sub":"u1","iss":")" + kIssuer + R"("})"), TokenStatus::malformed},
      {"exp as text", hand_signed(hs256, R"({"sub":"u1","iss":")" + kIssuer + R"(","exp":"9999999999"})"),
       TokenStatus::malformed},
      {"expired", hand_signed(hs256, R"({"sub":"u1","iss":")" + kIssuer + R"(","exp":10})"), TokenStatus::expired},
      {"no issuer", hand_signed(hs256, R"({"sub":"u1","exp":5000})"), TokenStatus::wrong_issuer},
      {"another issuer", hand_signed(hs256, R"({"sub":"u1","iss":"http://elsewhere/auth/v1","exp":5000})"),
       TokenStatus::wrong_issuer},
      {"issuer as a number", hand_signed(hs256, R"({"sub":"u1","iss":1,"exp":5000})"), TokenStatus::wrong_issuer},
      {"oversized", std::string(9000, 'a'), TokenStatus::malformed},
  };
  EXPECT_EQ(verify_token(token, kSecret, kIssuer, 20).status, TokenStatus::valid);
  for (const auto& c : cases) EXPECT_EQ(verify_token(c.token, kSecret, kIssuer, 20).status, c.status) << c.what;
}

}  // namespace
}  // namespace localstack
