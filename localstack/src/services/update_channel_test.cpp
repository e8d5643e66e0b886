#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "services/update_channel.hpp"

namespace localstack {
namespace {

namespace fs = std::filesystem;

Request get(const std::string& target) {
  Request req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:5174");
  req.set(http::field::user_agent, "selka-rezi/0.1.2 (linux-x86_64)");
  return req;
}

TEST(UpdateChannel, ServesTheManifestWithAbsolutePackageUrlsAndThePackages) {
  const fs::path dir = fs::path(::testing::TempDir()) / "selka-updates-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Without a manifest (or without a folder) there is no update.
  EXPECT_EQ(serve_update_channel(get("/updates/latest.json"), "/updates/latest.json", dir.string()).result(),
            http::status::no_content);
  EXPECT_EQ(serve_update_channel(get("/updates/latest.json"), "/updates/latest.json", "").result(), http::status::no_content);

  std::ofstream(dir / "latest.json") << R"({"version":"0.1.3","platforms":{
      "linux-x86_64":{"url":"selka-rezi-0.1.3","signature":"c2ln"},
      "windows-x86_64":{"url":"https://cdn.example.com/w.exe","signature":"c2ln"}}})";
  std::ofstream(dir / "selka-rezi-0.1.3") << "program";
  std::ofstream(dir / ".hidden") << "secret";
  auto manifest = serve_update_channel(get("/updates/latest.json"), "/updates/latest.json", dir.string());
  ASSERT_EQ(manifest.result(), http::status::ok);
  auto body = nlohmann::json::parse(manifest.body());
  EXPECT_EQ(body["platforms"]["linux-x86_64"]["url"], "http://127.0.0.1:5174/updates/selka-rezi-0.1.3");
  EXPECT_EQ(body["platforms"]["windows-x86_64"]["url"], "https://cdn.example.com/w.exe");

  auto package = serve_update_channel(get("/updates/selka-rezi-0.1.3"), "/updates/selka-rezi-0.1.3", dir.string());
  EXPECT_EQ(package.result(), http::status::ok);
  EXPECT_EQ(package.body(), "program");
  for (const char* outside : {"/updates/.hidden", "/updates/../etc/passwd", "/updates/sub/x", "/updates/"}) {
    EXPECT_EQ(serve_update_channel(get(outside), outside, dir.string()).result(), http::status::not_found) << outside;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace localstack
