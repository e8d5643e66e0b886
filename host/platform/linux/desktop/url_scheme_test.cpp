#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "platform/linux/desktop/url_scheme.hpp"

namespace selka::platform {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UrlScheme, ExecLineQuotesThePath) {
  EXPECT_EQ(desktop_exec_line("/opt/selka/selka-rezi"), "\"/opt/selka/selka-rezi\" %u");
  EXPECT_EQ(desktop_exec_line("/home/a b/100%/x$y"), "\"/home/a b/100%%/x\\\\$y\" %u");
}

TEST(UrlScheme, MimeappsKeepsOtherEntriesAndPutsOursFirst) {
  const std::string before =
      "[Default Applications]\n"
      "text/html=firefox.desktop\n"
      "x-scheme-handler/pavochat=old.desktop\n"
      "\n"
      "[Added Associations]\n"
      "x-scheme-handler/pavochat=old.desktop;other.desktop;\n";
  auto after = update_mimeapps(before, "x-scheme-handler/pavochat", "app.desktop");
  EXPECT_EQ(after,
            "[Default Applications]\n"
            "text/html=firefox.desktop\n"
            "x-scheme-handler/pavochat=app.desktop;\n"
            "\n"
            "[Added Associations]\n"
            "x-scheme-handler/pavochat=app.desktop;old.desktop;other.desktop;\n");
  // Idempotent.
  EXPECT_EQ(update_mimeapps(after, "x-scheme-handler/pavochat", "app.desktop"), after);
  EXPECT_EQ(update_mimeapps("", "x-scheme-handler/pavochat", "app.desktop"),
            "[Default Applications]\nx-scheme-handler/pavochat=app.desktop;\n\n"
            "[Added Associations]\nx-scheme-handler/pavochat=app.desktop;\n");
}

TEST(UrlScheme, RegistersADesktopEntryAndTheDefaultHandler) {
  auto root = fs::temp_directory_path() / ("selka-scheme-" + std::to_string(::getpid()));
  fs::remove_all(root);
  XdgDirs dirs{root / "data", root / "config"};
  ASSERT_TRUE(
      register_url_scheme(dirs, "dev.test.app", "Selka Rezi", "pavochat", "/opt/x/selka-rezi"));
  auto entry = read(dirs.data_home / "applications" / "dev.test.app.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/pavochat;"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"/opt/x/selka-rezi\" %u"), std::string::npos);
  EXPECT_NE(read(dirs.config_home / "mimeapps.list")
                .find("x-scheme-handler/pavochat=dev.test.app.desktop;"),
            std::string::npos);
  fs::remove_all(root);
}

TEST(UrlScheme, FailsWhenTheDataFolderIsAFile) {
  auto root = fs::temp_directory_path() / ("selka-scheme-f-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "data") << "not a folder";
  XdgDirs dirs{root / "data", root / "config"};
  auto r = register_url_scheme(dirs, "dev.test.app", "Selka Rezi", "pavochat", "/opt/x/selka-rezi");
  EXPECT_FALSE(r);
  fs::remove_all(root);
}

}  // namespace
}  // namespace selka::platform
