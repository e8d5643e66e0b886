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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_link_from_command_line(c.argv, "pavochat"), c.link)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

}  // namespace
}  // namespace selka
