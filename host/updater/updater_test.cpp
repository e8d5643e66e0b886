// The updater against a real HTTP server on loopback, with packages signed by the minisign tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>

#include "updater/loopback_server.hpp"
#include "updater/test_support.hpp"
#include "updater/updater.hpp"

// The build's update target as a string literal.
#define TARGET_TEXT SELKA_UPDATE_TARGET

namespace selka::updater {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string manifest_for(const std::string& version, const std::string& url,
                         const std::string& sig) {
  return nlohmann::json{{"version", version},
                        {"notes", "声が良くなりました"},
                        {"pub_date", "2026-12-01T10:00:00Z"},
                        {"platforms", {{kTarget, {{"url", url}, {"signature", sig}}}}}}
      .dump();
}

// A fake program that passes for an executable: the ELF magic and some bulk.
std::string fake_program(std::size_t size) {
  std::string p =
      "\x7f"
      "ELF";
  p.reserve(size);
  while (p.size() < size) p += static_cast<char>('a' + p.size() % 26);
  return p;
}

UpdaterConfig config_for(const LoopbackServer& server) {
  UpdaterConfig c;
  c.endpoint = server.url("/updates/latest.json");
  c.public_key_base64 = base64(key_file("test-release.pub"));
  c.current_version = "0.1.2";
  return c;
}

TEST(UpdaterCheck, AnswersUpdateNoUpdateOrError) {
  LoopbackServer server;
  Updater updater(config_for(server));
  const auto pkg = server.url("/updates/selka-rezi-0.1.3");

  server.set("/updates/latest.json", {200, manifest_for("0.1.3", pkg, "c2ln")});
  auto offered = updater.check(5000);
  ASSERT_TRUE(offered) << offered.error().message;
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.1.3");
  EXPECT_EQ((*offered)->notes, "声が良くなりました");
  EXPECT_EQ((*offered)->url, pkg);
  // The request says who asks, with the running version.
  EXPECT_NE(
      server.requests().back().find(fmt::format("User-Agent: selka-rezi/0.1.2 ({})", kTarget)),
      std::string::npos);

  struct Case {
    CannedResponse response;
    bool update_or_error;  // false: no update
    std::string error;
  };
  const Case cases[] = {
      {{204, ""}, false, ""},
      {{200, manifest_for("0.1.2", pkg, "c2ln")}, false, ""},
      {{200, manifest_for("0.1.3", pkg, "c2ln"), true}, true, ""},
      {{500, "boom"}, true, "the update server answered HTTP 500"},
      {{404, "none"}, true, "the update server answered HTTP 404"},
      {{200, "{\"version\":"}, true, "not valid JSON"},
      {{200, R"({"version":"0.1.3","platforms":{}})"}, true, "no package for " TARGET_TEXT},
  };
  for (const auto& c : cases) {
    server.set("/updates/latest.json", c.response);
    auto r = updater.check(5000);
    if (!c.update_or_error) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(r->has_value()) << c.response.body;
    } else if (c.error.empty()) {
      ASSERT_TRUE(r && r->has_value()) << c.response.body;
    } else {
      ASSERT_FALSE(r) << c.response.body;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

TEST(UpdaterCheck, FailsForAnUnreachableOrInsecureEndpoint) {
  UpdaterConfig c;
  c.current_version = "0.1.2";
  {
    LoopbackServer closed;
    c.endpoint = closed.url("/latest.json");
  }  // the port is closed now
  EXPECT_FALSE(Updater(c).check(5000));
  c.endpoint = "http://updates.example.com/latest.json";
  auto r = Updater(c).check(5000);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("insecure"), std::string::npos);
}

TEST(UpdaterDownload, ReportsProgressAndAnswersOnlyVerifiedBytes) {
  LoopbackServer server;
  Updater updater(config_for(server));
  const auto program = fake_program(300'000);
  const auto sig = sign_with_minisign(program, "test-release.key");
  ASSERT_FALSE(sig.empty()) << "the minisign tool failed";

  for (bool chunked : {false, true}) {
    server.set("/pkg", {200, program, chunked});
    Release release;
    release.url = server.url("/pkg");
    release.signature = sig;
    std::vector<std::string> seen;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> announced = 12345;
    auto bytes = updater.download(release, 10000, [&](const DownloadEvent& e) {
      if (auto* s = std::get_if<DownloadStarted>(&e)) {
        seen.push_back("Started");
        announced = s->content_length;
      } else if (auto* p = std::get_if<DownloadProgress>(&e)) {
        if (seen.back() != "Progress") seen.push_back("Progress");
        EXPECT_GT(p->chunk_length, 0u);
        total += p->chunk_length;
      } else {
        seen.push_back("Finished");
      }
    });
    ASSERT_TRUE(bytes) << bytes.error().message;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), program);
    EXPECT_EQ(seen, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(total, program.size());
    EXPECT_EQ(announced, chunked ? std::nullopt : std::optional<std::uint64_t>(program.size()));
  }
}

TEST(UpdaterDownload, RefusesForgedPackagesAndFailedDownloads) {
  LoopbackServer server;
  Updater updater(config_for(server));
  const auto program = fake_program(1000);
  server.set("/pkg", {200, program});
  server.set("/tampered", {200, program + "!"});
  server.set("/missing", {404, "gone"});
  const auto good = sign_with_minisign(program, "test-release.key");
  const auto other = sign_with_minisign(program, "other.key");
  ASSERT_FALSE(good.empty() || other.empty());

  struct Case {
    std::string path;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"/pkg", other, "signed with another key"},
      {"/tampered", good, "does not verify"},
      {"/pkg", "bm90IGEgc2lnbmF0dXJl", "malformed"},
      {"/missing", good, "HTTP 404"},
  };
  for (const auto& c : cases) {
    Release release;
    release.url = server.url(c.path);
    release.signature = c.signature;
    auto r = updater.download(release, 10000, nullptr);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
}

// The transport's own rules: redirects are followed only to https, and the time limit covers
// the whole transfer.
TEST(UpdaterDownload, FollowsNoRedirectToPlainHttpAndKeepsItsTimeLimit) {
  LoopbackServer server;
  Updater updater(config_for(server));
  const auto program = fake_program(1000);
  const auto good = sign_with_minisign(program, "test-release.key");
  ASSERT_FALSE(good.empty());
  server.set("/pkg", {200, program});
  for (const std::string& location : {server.url("/pkg"), std::string("/pkg")}) {
    server.redirect("/moved", location);
    Release release;
    release.url = server.url("/moved");
    release.signature = good;
    auto r = updater.download(release, 10000, nullptr);
    EXPECT_FALSE(r) << location;
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.find("GET /pkg "), std::string::npos) << "followed " << location;
    }
  }

  server.set("/slow", {200, program});
  server.delay("/slow", 800);
  Release release;
  release.url = server.url("/slow");
  release.signature = good;
  auto r = updater.download(release, 200, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("timed out"), std::string::npos) << r.error().message;
}

TEST(UpdaterInstall, RefusesAPackageThatIsNotAProgram) {
  UpdaterConfig c;
  c.install.executable = fs::path(::testing::TempDir()) / "selka-not-a-program";
  { std::ofstream(c.install.executable) << "old"; }
  auto r = Updater(c).install(bytes_of("#!/bin/sh\necho hi\n"));
  ASSERT_FALSE(r);
  const char* expected =
      kTarget.starts_with("windows") ? "not a Windows program" : "not a Linux program";
  EXPECT_NE(r.error().message.find(expected), std::string::npos) << r.error().message;
  EXPECT_EQ(read_text(c.install.executable.string()), "old");
  fs::remove(c.install.executable);
}

}  // namespace
}  // namespace selka::updater
