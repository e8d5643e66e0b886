#include "security/crypto.hpp"

#include <gtest/gtest.h>

#include "services/auth_service.hpp"

namespace localstack {
namespace {

TEST(Crypto, Base64UrlRoundTripsAndRejectsNonCanonicalText) {
  for (const std::string& s :
       {std::string(), std::string("f"), std::string("fo"), std::string("foo"), std::string("\xff\xfe\x00\x01", 4)}) {
    auto back = base64url_decode(base64url_encode(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_FALSE(base64url_decode("Zm9v="));  // padding is not part of base64url here
  EXPECT_FALSE(base64url_decode("Z"));      // impossible length
  EXPECT_FALSE(base64url_decode("Zh"));     // non-zero leftover bits
  EXPECT_FALSE(base64url_decode("a+b/"));
}

TEST(Crypto, PasswordHashIsSaltedAndVerifies) {
  PasswordHashCost cheap{1024, 8, 1};
  std::string a = hash_password("correct horse", cheap);
  std::string b = hash_password("correct horse", cheap);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("scrypt$1024$8$1$", 0), 0u);
  EXPECT_TRUE(verify_password("correct horse", a));
  EXPECT_FALSE(verify_password("correct horsf", a));
  EXPECT_FALSE(verify_password("", a));
  EXPECT_FALSE(verify_password("correct horse", "scrypt$1024$8$1$AAAA"));
  EXPECT_FALSE(verify_password("correct horse", "scrypt$4294967296$8$1$" + a.substr(a.find('$', 16))));
  EXPECT_FALSE(verify_password("correct horse", "plain$correct horse"));
}

TEST(Crypto, UuidsAreVersionFourAndDistinct) {
  std::string u = random_uuid();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(u, random_uuid());
}

TEST(Pkce, MatchesTheRfc7636ExampleAndNothingElse) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  EXPECT_TRUE(pkce_matches("s256", challenge, verifier));
  EXPECT_FALSE(pkce_matches("s256", challenge, verifier.substr(0, 42) + "j"));
  EXPECT_FALSE(pkce_matches("plain", challenge, verifier));
  EXPECT_TRUE(pkce_matches("plain", verifier, verifier));
  EXPECT_FALSE(pkce_matches("s256", challenge, "short"));
  EXPECT_FALSE(pkce_matches("S512", challenge, verifier));
}

TEST(Email, NormalisesPlausibleAddressesOnly) {
  EXPECT_EQ(normalize_email("  Demo@Selka.Test "), "demo@selka.test");
  for (const char* bad : {"", "demo", "@selka.test", "demo@", "demo@selka", "a@b@c.de", "de mo@selka.test", "demo@.test", "x@y."})
    EXPECT_FALSE(normalize_email(bad)) << bad;
}

}  // namespace
}  // namespace localstack
