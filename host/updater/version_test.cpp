#include <gtest/gtest.h>

#include "updater/version.hpp"

namespace selka::updater {
namespace {

TEST(Version, OrdersReleasesAndPreReleases) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.2", "0.1.2", false},
      {"0.1.3", "0.1.2", true},
      {"0.1.1", "0.1.2", false},
      {"0.1.10", "0.1.9", true},  // numeric, not textual
      {"0.1.9", "0.1.10", false},
      {"0.2.0", "0.1.99", true},
      {"1.0.0", "0.99.99", true},
      {"0.1.3-rc.1", "0.1.2", true},   // a pre-release of a higher version is higher
      {"0.1.2-rc.1", "0.1.2", false},  // a pre-release is lower than its release
      {"0.1.3", "0.1.3-rc.1", true},
      {"0.1.3-rc.2", "0.1.3-rc.1", true},
      {"0.1.3-rc.10", "0.1.3-rc.9", true},  // numeric identifiers compare as numbers
      {"0.1.3-beta", "0.1.3-alpha", true},
      {"0.1.3-alpha.1", "0.1.3-alpha", true},  // more identifiers rank higher
      {"0.1.3-alpha", "0.1.3-1", true},        // alphanumeric ranks above numeric
      {"0.1.2+build.5", "0.1.2", false},       // build metadata takes no part
  };
  for (const auto& c : cases) {
    auto r = is_newer(c.offered, c.current);
    ASSERT_TRUE(r) << c.offered << ": " << r.error().message;
    EXPECT_EQ(*r, c.newer) << c.offered << " vs " << c.current;
  }
}

TEST(Version, RejectsMalformedVersions) {
  for (const char* bad : {"", "0.1", "0.1.2.3", "v0.1.3", "0.1.x", "01.1.2", "0.1.2-",
                          "0.1.2-rc..1", "0.1.2-01", "0.1.2+", " 0.1.2", "-1.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << '"' << bad << '"';
  }
}

}  // namespace
}  // namespace selka::updater
