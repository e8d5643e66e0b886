#include <gtest/gtest.h>

#include "core/url_rules.hpp"

namespace selka {
namespace {

TEST(OpenerUrl, OnlyWellFormedWebMailAndPhoneLinks) {
  struct Case {
    std::string url;
    std::optional<std::string> error;  // nullopt: accepted
  };
  const Case cases[] = {
      {"https://example.com/", std::nullopt},
      {"http://example.com", std::nullopt},
      {"HTTPS://Example.COM:8443/a/b?c=d&e=%20#frag", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"http://127.0.0.1:54321/auth/v1/authorize?provider=google", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"mailto:someone@example.com?subject=hi", std::nullopt},
      {"tel:+81-3-1234-5678", std::nullopt},
      // No host, or not a hierarchical URL at all.
      {"http:/etc/passwd", "not a well-formed http: URL"},
      {"http:///etc/passwd", "not a well-formed http: URL"},
      {"https://", "not a well-formed https: URL"},
      {"https://:80/", "not a well-formed https: URL"},
      {"http:example.com", "not a well-formed http: URL"},
      // Characters no URL holds: a backslash, quotes, a bad escape, raw non-ASCII.
      {"http:\\\\evil\\x", "not a well-formed http: URL"},
      {"http://evil\\x/", "not a well-formed http: URL"},
      {"https://example.com/\"onmouseover", "not a well-formed https: URL"},
      {"https://example.com/%zz", "not a well-formed https: URL"},
      {"https://example.com/%4", "not a well-formed https: URL"},
      {"https://ex\xc3\xa4mple.com/", "not a well-formed https: URL"},
      {"https://example.com:99999/", "not a well-formed https: URL"},
      {"https://example.com:8x/", "not a well-formed https: URL"},
      {"https://[::1/", "not a well-formed https: URL"},
      {"mailto:", "not a well-formed mailto: URL"},
      {"mailto://evil.example/", "not a well-formed mailto: URL"},
      {"tel:", "not a well-formed tel: URL"},
      // Other schemes and non-URLs.
      {"file:///etc/passwd", "opening file: URLs are not allowed"},
      {"pavochat://auth/callback", "opening pavochat: URLs are not allowed"},
      {"javascript:alert(1)", "opening javascript: URLs are not allowed"},
      {"/relative/path", "not a URL"},
      {"https://example.com/a b", "not a URL"},
      {"", "not a URL"},
  };
  for (const auto& c : cases) {
    auto got = checked_opener_url(c.url);
    if (c.error) {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message, *c.error) << c.url;
    } else {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message;
      EXPECT_EQ(*got, c.url);
    }
  }
}

TEST(OpenerUrl, AHugeUrlIsRefusedWithoutBeingEchoed) {
  const std::string at_limit = "https://example.com/" + std::string(kMaxUrlBytes - 20, 'a');
  ASSERT_EQ(at_limit.size(), kMaxUrlBytes);
  EXPECT_TRUE(checked_opener_url(at_limit));
  const std::string huge = "https://example.com/" + std::string(50u << 20, 'a');
  auto got = checked_opener_url(huge);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the URL is too long to open (more than 8192 bytes)");
}

TEST(AuthCallbackLink, OnlyTheSignInCallbackWithWellFormedParameters) {
  const std::pair<std::string, bool> cases[] = {
      {"pavochat://auth/callback?code=abc123", true},
      {"pavochat://auth/callback?error_description=Sign%20in%20failed", true},
      {"PAVOCHAT://auth/callback?code=abc&state=x-1", true},
      {"pavochat://auth/callback", true},  // the page answers that no code came
      {"pavochat://auth/callback?code=", true},
      {"pavochat://evil.example/callback?code=abc", false},
      {"pavochat:javascript:alert(1)", false},
      {"pavochat://auth/callback/../x?code=1", false},
      {"pavochat://auth/callbackx?code=1", false},
      {"pavochat://AUTH/callback?code=1", false},
      {"pavochat://user@auth/callback?code=1", false},
      {"pavochat://auth:1/callback?code=1", false},
      {"pavochat://auth/callback#code=1", false},
      {"pavochat://auth/callback?code=1#x", false},
      {"pavochat://auth/callback?code=a\"b", false},
      {"pavochat://auth/callback?code=%zz", false},
      {"pavochat://auth/callback?=x", false},
      {"pavochat://auth/callback?<script>=1", false},
      {"pavochat://auth/callback?code=1&&x=2", false},
      {"https://auth/callback?code=1", false},
      {"pavochat://auth/callback?code=" + std::string(kMaxUrlBytes, 'a'), false},
  };
  for (const auto& [url, accepted] : cases) {
    EXPECT_EQ(auth_callback_link(url).has_value(), accepted) << url;
    if (accepted) {
      EXPECT_EQ(*auth_callback_link(url), url);
    }
  }
}

TEST(UrlForLog, KeepsNoQueryFragmentOrUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"pavochat://evil.example/callback?code=secret", "pavochat://evil.example/callback"},
      {"pavochat://auth/callback#access_token=secret", "pavochat://auth/callback"},
      {"https://user:pw@example.com/a?b", "https://example.com/a"},
      {"about:blank", "about:blank"},
      {"pavochat:javascript:alert(1)", "pavochat:javascript:alert(1)"},
      {"selka://app/index.html\n[auth] forged", "selka://app/index.html?[auth] forged"},
      {"https://example.com/" + std::string(1000, 'a'),
       "https://example.com/" + std::string(180, 'a') + "…"},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(url_for_log(url), logged) << url;
}

}  // namespace
}  // namespace selka
