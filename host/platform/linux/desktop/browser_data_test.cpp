#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/desktop/browser_data.hpp"

namespace selka::platform {
namespace {

namespace fs = std::filesystem;

TEST(BrowserDataDirs, NamedByTheIdentifierUnderTheUserFolders) {
  struct Case {
    const char* data_home;
    const char* cache_home;
    const char* home;
    const char* data;
    const char* cache;
  };
  const Case cases[] = {
      {"/x/data", "/x/cache", "/home/u", "/x/data/id.app", "/x/cache/id.app"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/id.app", "/home/u/.cache/id.app"},
      // Relative values are ignored.
      {"rel/data", "", "/home/u/", "/home/u/.local/share/id.app", "/home/u/.cache/id.app"},
  };
  for (const auto& c : cases) {
    auto dirs = browser_data_dirs_from("id.app", c.data_home, c.cache_home, c.home);
    ASSERT_TRUE(dirs) << dirs.error().message;
    EXPECT_EQ(dirs->data, fs::path(c.data));
    EXPECT_EQ(dirs->cache, fs::path(c.cache));
  }
  EXPECT_FALSE(browser_data_dirs_from("id.app", nullptr, nullptr, "relative"));
  EXPECT_FALSE(browser_data_dirs_from("..", "/x", "/y", "/home/u"));
  EXPECT_FALSE(browser_data_dirs_from("a/b", "/x", "/y", "/home/u"));
}

class AdoptOldBrowserData : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/selka-bd-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_ = root_ / "selka-rezi";
    new_ = root_ / "id.app";
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_, old_, new_;
};

TEST_F(AdoptOldBrowserData, MovesEverythingIntoTheNewFolderAndRemovesTheOldOne) {
  write(old_ / "localstorage" / "app.sqlite3", "settings");
  write(old_ / "databases" / "indexeddb" / "x", "idb");
  write(old_ / "hsts-storage.sqlite", "hsts");
  // The new folder may already exist: the auth storage keeps its file there.
  write(new_ / "supabase-auth.json", "{}");

  ASSERT_TRUE(adopt_old_browser_data(old_, new_));
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(read(new_ / "localstorage" / "app.sqlite3"), "settings");
  EXPECT_EQ(read(new_ / "databases" / "indexeddb" / "x"), "idb");
  EXPECT_EQ(read(new_ / "hsts-storage.sqlite"), "hsts");
  EXPECT_EQ(read(new_ / "supabase-auth.json"), "{}");

  // Once moved, a later start finds nothing to do.
  ASSERT_TRUE(adopt_old_browser_data(old_, new_));
  EXPECT_EQ(read(new_ / "localstorage" / "app.sqlite3"), "settings");
}

TEST_F(AdoptOldBrowserData, NeverOverwritesWhatTheNewFolderHoldsAndKeepsTheRest) {
  write(old_ / "localstorage" / "app.sqlite3", "old");
  write(old_ / "mediakeys" / "k", "keys");
  write(new_ / "localstorage" / "app.sqlite3", "new");

  ASSERT_TRUE(adopt_old_browser_data(old_, new_));
  EXPECT_EQ(read(new_ / "localstorage" / "app.sqlite3"), "new");
  EXPECT_EQ(read(new_ / "mediakeys" / "k"), "keys");
  // What could not move stays where it was, whole.
  EXPECT_EQ(read(old_ / "localstorage" / "app.sqlite3"), "old");
  EXPECT_FALSE(fs::exists(old_ / "mediakeys"));
}

TEST_F(AdoptOldBrowserData, NothingToDoWithoutAnOldFolderOrWhenBothAreTheSame) {
  ASSERT_TRUE(adopt_old_browser_data(old_, new_));
  EXPECT_FALSE(fs::exists(new_));

  write(new_ / "localstorage" / "app.sqlite3", "same");
  ASSERT_TRUE(adopt_old_browser_data(new_, new_));
  ASSERT_TRUE(adopt_old_browser_data(root_ / "." / "id.app", new_));
  EXPECT_EQ(read(new_ / "localstorage" / "app.sqlite3"), "same");
}

}  // namespace
}  // namespace selka::platform
