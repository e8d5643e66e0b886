#include <gtest/gtest.h>

#include "core/deep_link.hpp"

namespace selka {
namespace {

TEST(DeepLink, CommandLineTable) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> link;
  };
  const std::string cb = "pavochat://auth/callback?code=abc";
  const Case cases[] = {
      {{"/usr/bin/selka-rezi", cb}, cb},
      {{"/usr/bin/selka-rezi", "PAVOCHAT://auth/callback"}, "PAVOCHAT://auth/callback"},
      {{"/usr/bin/selka-rezi", "pavochat:x"}, "pavochat:x"},
      {{"/usr/bin/selka-rezi"}, std::nullopt},
      {{"/usr/bin/selka-rezi", cb, cb}, std::nullopt},       // two arguments
      {{"/usr/bin/selka-rezi", "not a url"}, std::nullopt},  // not a URL
      {{"/usr/bin/selka-rezi", "--flag"}, std::nullopt},
      {{"/usr/bin/selka-rezi", "https://example.com/"}, std::nullopt},  // another scheme
      {{"/usr/bin/selka-rezi", "pavochatx://auth/callback"}, std::nullopt},
      {{"/usr/bin/selka-rezi", "1pavochat://a"}, std::nullopt},
      {{"/usr/bin/selka-rezi", "pavochat://auth/call back"}, std::nullopt},
      // Bytes that are not UTF-8 make no link (the event's payload is JSON text).
      {{"/usr/bin/selka-rezi", "pavochat://auth/callback?code=\377"}, std::nullopt},
      {{"/usr/bin/selka-rezi", "pavochat://auth/callback?code=\xc3("}, std::nullopt},
      {{"/usr/bin/selka-rezi", "pavochat://auth/callback?state=\xc3\xa9"},
       "pavochat://auth/callback?state=\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_from_command_line(c.argv, "pavochat"), c.link)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

TEST(DeepLink, OnlyTheSignInCallbackIsDeliveredAndOthersAreLoggedWithoutTheirQuery) {
  std::vector<std::string> dropped;
  auto note = [&dropped](const std::string& link) { dropped.push_back(link); };
  const std::string cb = "pavochat://auth/callback?code=abc";
  EXPECT_EQ(sign_in_link_from_command_line({"selka-rezi", cb}, "pavochat", note), cb);
  EXPECT_EQ(sign_in_link_from_command_line(
                {"selka-rezi", "pavochat://evil.example/callback?code=abc"}, "pavochat", note),
            std::nullopt);
  EXPECT_EQ(sign_in_link_from_command_line({"selka-rezi", "pavochat:javascript:alert(1)"},
                                           "pavochat", note),
            std::nullopt);
  // Not a link of ours at all: nothing to deliver and nothing worth a log line.
  EXPECT_EQ(sign_in_link_from_command_line({"selka-rezi", "--help"}, "pavochat", note),
            std::nullopt);
  EXPECT_EQ(dropped, (std::vector<std::string>{"pavochat://evil.example/callback",
                                               "pavochat:javascript:alert(1)"}));
}

}  // namespace
}  // namespace selka
