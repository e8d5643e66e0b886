#include <gtest/gtest.h>

#include "updater/manifest.hpp"

namespace selka::updater {
namespace {

std::string manifest(const std::string& version, const std::string& platforms) {
  return R"({"version":")" + version +
         R"(","notes":"新しい声","pub_date":"2026-12-01T10:00:00Z","platforms":)" + platforms + "}";
}

// The build's own target (linux-x86_64 or windows-x86_64) stands where a text says TARGET.
std::string for_target(std::string text) {
  for (auto at = text.find("TARGET"); at != std::string::npos; at = text.find("TARGET")) {
    text.replace(at, 6, kTarget);
  }
  return text;
}
const std::string kOtherTarget = kTarget == "linux-x86_64" ? "windows-x86_64" : "linux-x86_64";

const std::string kLinux = for_target(
    R"({"TARGET":{"url":"https://updates.example.com/selka-rezi-0.1.3","signature":"c2ln"}})");

TEST(Manifest, OffersOnlyAHigherVersionWithThisTarget) {
  auto m = parse_manifest(manifest("0.1.3", kLinux));
  ASSERT_TRUE(m) << m.error().message;
  auto r = find_update(*m, "0.1.2", kTarget);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, "0.1.3");
  EXPECT_EQ((*r)->current_version, "0.1.2");
  EXPECT_EQ((*r)->notes, "新しい声");
  EXPECT_EQ((*r)->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*r)->url, "https://updates.example.com/selka-rezi-0.1.3");
  EXPECT_EQ((*r)->signature, "c2ln");
  EXPECT_EQ((*r)->raw["version"], "0.1.3");

  for (const char* same_or_older : {"0.1.2", "0.1.1", "0.1.2-rc.1"}) {
    auto same = find_update(*parse_manifest(manifest(same_or_older, kLinux)), "0.1.2", kTarget);
    ASSERT_TRUE(same);
    EXPECT_FALSE(same->has_value()) << same_or_older;
  }
  // Notes and date may be absent.
  auto bare = parse_manifest(R"({"version":"0.1.3","platforms":)" + kLinux + "}");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->notes, "");
}

TEST(Manifest, ReportsEveryBrokenManifest) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"<html>", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {R"({"platforms":{}})", "has no version"},
      {R"({"version":3,"platforms":{}})", "has no version"},
      {R"({"version":"latest","platforms":{}})", "\"latest\" is not a valid version"},
      {R"({"version":"0.1.3","notes":5,"platforms":{}})", "notes is not a string"},
      {R"({"version":"0.1.3","pub_date":[],"platforms":{}})", "pub_date is not a string"},
      {R"({"version":"0.1.3"})", "has no platforms"},
      {R"({"version":"0.1.3","platforms":[]})", "has no platforms"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_NE(m.error().message.find(c.error), std::string::npos) << m.error().message;
  }
}

TEST(Manifest, ANewerVersionWithoutAUsablePackageIsAnError) {
  struct Case {
    std::string platforms;
    std::string error;
  };
  const Case cases[] = {
      {R"({")" + kOtherTarget + R"(":{"url":"https://x/y","signature":"s"}})",
       "no package for TARGET"},
      {R"({"TARGET":"https://x/y"})", "no package for TARGET"},
      {R"({"TARGET":{"signature":"s"}})", "has no url"},
      {R"({"TARGET":{"url":"https://x/y"}})", "has no signature"},
      {R"({"TARGET":{"url":"https://x/y","signature":""}})", "has no signature"},
      {R"({"TARGET":{"url":"http://updates.example.com/y","signature":"s"}})", "insecure"},
      {R"({"TARGET":{"url":"ftp://127.0.0.1/y","signature":"s"}})", "insecure"},
      {R"({"TARGET":{"url":"not a url","signature":"s"}})", "invalid update URL"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(manifest("0.1.3", for_target(c.platforms)));
    ASSERT_TRUE(m);
    auto r = find_update(*m, "0.1.2", kTarget);
    ASSERT_FALSE(r) << c.platforms;
    EXPECT_NE(r.error().message.find(for_target(c.error)), std::string::npos) << r.error().message;
  }
  // Without a newer version the missing target does not matter: there is simply no update.
  auto old = find_update(*parse_manifest(manifest("0.1.2", "{}")), "0.1.2", kTarget);
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->has_value());
}

TEST(Manifest, RequiresTlsExceptOnLoopback) {
  for (const char* ok :
       {"https://updates.example.com/latest.json", "http://127.0.0.1:5174/updates/latest.json",
        "http://127.1.2.3/latest.json", "http://localhost:8080/latest.json",
        // An IPv6 literal: WinHTTP under Wine 8 misreads it, and the transport reads it itself.
        "http://[::1]:5174/latest.json", "HTTPS://updates.example.com/latest.json"}) {
    EXPECT_TRUE(check_transport(ok)) << ok;
  }
  for (const char* bad :
       {"http://updates.example.com/latest.json", "http://127.0.0.1.evil.test/latest.json",
        "http://10.0.0.1/latest.json", "file:///tmp/latest.json", "",
        // The host is what follows the user part: the address rule must see evil.example.
        "http://127.0.0.1@evil.example/latest.json"}) {
    EXPECT_FALSE(check_transport(bad)) << bad;
  }
}

}  // namespace
}  // namespace selka::updater
