/*
 * Checks how the data folder is derived, first from values passed in, then through the wrapper
 * that reads the process environment. Only the last test changes XDG_DATA_HOME and HOME, so it
 * saves both before touching them.
 */
#include "auth_storage/app_data_dir.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace selka {
namespace {

TEST(AppDataDir, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // An empty or relative XDG value falls back to HOME, and the trailing slash of "/data/" adds no
  // second separator in the join.
  const Case cases[] = {
      {"/data", "/home/u", "/data/dev.selka.app"},
      {"/data/", "/home/u", "/data/dev.selka.app"},
      {nullptr, "/home/u", "/home/u/.local/share/dev.selka.app"},
      {"", "/home/u", "/home/u/.local/share/dev.selka.app"},
      {"relative/data", "/home/u", "/home/u/.local/share/dev.selka.app"},
      {"/data", nullptr, "/data/dev.selka.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(app_data_dir_from("dev.selka.app", c.xdg, c.home).value(), c.expected);
  }
}

TEST(AppDataDir, FailsWithoutAnAbsoluteBaseOrWithABadIdentifier) {
  EXPECT_FALSE(app_data_dir_from("dev.selka.app", nullptr, nullptr));
  EXPECT_FALSE(app_data_dir_from("dev.selka.app", "", ""));
  EXPECT_FALSE(app_data_dir_from("dev.selka.app", "data", "home/u"));
  // Joining a path with an absolute one discards the left side, so "/abs" would drop "/data" if
  // accepted.
  for (const char* identifier : {"", ".", "..", "a/b", "/abs"}) {
    EXPECT_FALSE(app_data_dir_from(identifier, "/data", "/home/u")) << identifier;
  }
}

TEST(AppDataDir, ReadsTheEnvironment) {
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  const char* saved_xdg = getenv("XDG_DATA_HOME");
  // Copied because setenv and unsetenv may invalidate getenv's pointer; afterwards saved_xdg only
  // tells whether the variable was set.
  const std::string saved_xdg_text = saved_xdg ? saved_xdg : "";
  setenv("XDG_DATA_HOME", "/env/data", 1);
  EXPECT_EQ(resolve_app_data_dir("id.x").value(), "/env/data/id.x");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/env/home", 1);
  EXPECT_EQ(resolve_app_data_dir("id.x").value(), "/env/home/.local/share/id.x");
  // XDG_DATA_HOME is still unset here, so no base remains.
  unsetenv("HOME");
  auto failed = resolve_app_data_dir("id.x");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message.empty());
  if (!saved_home.empty()) setenv("HOME", saved_home.c_str(), 1);
  if (saved_xdg) setenv("XDG_DATA_HOME", saved_xdg_text.c_str(), 1);
}

}  // namespace
}  // namespace selka
