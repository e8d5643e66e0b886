#include "network/routes.hpp"

#include <gtest/gtest.h>

namespace localstack {
namespace {

struct Fake {};
enum class Auth { none };
Response answer(Fake&, const Call&) { return {}; }

TEST(RouteTable, FindsTheRowOfAMethodAndPath) {
  RouteTable<Fake, Auth> table({
      {http::verb::get, "/api/settings", 1, Auth::none, answer},
      {http::verb::patch, "/api/settings", 2, Auth::none, answer},
      {http::verb::get, "/updates/*", 3, Auth::none, answer},
      {http::verb::get, "/api/stream", 4, Auth::none, nullptr},
  });
  struct Case {
    const char* what;
    http::verb method;
    const char* path;
    bool upgrade;
    std::optional<std::size_t> index;
    const char* allow;
  } cases[] = {
      {"exact", http::verb::patch, "/api/settings", false, 1, ""},
      {"known path, other method", http::verb::delete_, "/api/settings", false, std::nullopt, "GET, PATCH"},
      {"unknown path", http::verb::get, "/api/settings/x", false, std::nullopt, ""},
      {"under a prefix", http::verb::get, "/updates/latest.json", false, 2, ""},
      {"the prefix's own folder", http::verb::get, "/updates", false, std::nullopt, ""},
      {"a WebSocket upgrade", http::verb::get, "/api/stream", true, 3, ""},
      {"the WebSocket path without an upgrade", http::verb::get, "/api/stream", false, std::nullopt, ""},
      {"an upgrade to an ordinary route", http::verb::get, "/api/settings", true, 0, ""},
  };
  for (const auto& c : cases) {
    auto match = table.find(c.method, c.path, c.upgrade);
    EXPECT_EQ(match.index, c.index) << c.what;
    EXPECT_EQ(match.allow, c.allow) << c.what;
  }
  EXPECT_EQ(table[1].body_limit, 2u);
}

}  // namespace
}  // namespace localstack
