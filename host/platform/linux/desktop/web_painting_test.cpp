#include "platform/linux/desktop/web_painting.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace selka::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// A stand-in for /dev/dri holding the named nodes (empty files do: only names are read).
class DriDir {
 public:
  explicit DriDir(const std::vector<std::string>& nodes)
      : path_(fs::temp_directory_path() /
              ("dri-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
    fs::create_directories(path_);
    for (const auto& node : nodes) std::ofstream(path_ / node).put('\0');
  }
  ~DriDir() { fs::remove_all(path_); }
  DriDir(const DriDir&) = delete;
  DriDir& operator=(const DriDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(WebPainting, SoftwareGlWithoutARenderNodeOrWhenMesaIsToldTo) {
  struct Case {
    std::vector<std::string> nodes;
    const char* libgl_always_software;
    bool software;
  };
  const Case cases[] = {
      {{}, nullptr, true},
      // A display-only device (simpledrm, a bare framebuffer) has no render node.
      {{"card0"}, nullptr, true},
      {{"card0", "renderD128"}, nullptr, false},
      {{"card0", "renderD128"}, "1", true},
      {{"card0", "renderD128"}, "true", true},
      {{"card0", "renderD128"}, "0", false},
      {{"card0", "renderD128"}, "false", false},
      {{"card0", "renderD128"}, "", false},
  };
  for (const auto& c : cases) {
    const DriDir dri(c.nodes);
    EXPECT_EQ(gl_renders_in_software(dri.path(), c.libgl_always_software), c.software)
        << c.nodes.size() << " nodes, LIBGL_ALWAYS_SOFTWARE="
        << (c.libgl_always_software ? c.libgl_always_software : "(unset)");
  }
  EXPECT_TRUE(gl_renders_in_software("/nonexistent/dri", nullptr));
}

TEST(WebPainting, ProcessorPaintingOnlyForSoftwareGlAndNeverOverTheUsersChoice) {
  struct Case {
    std::vector<std::string> nodes;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {{}, std::nullopt, "1"},
      {{"card0", "renderD128"}, std::nullopt, std::nullopt},
      {{}, "0", "0"},
      {{"card0", "renderD128"}, "1", "1"},
  };
  const char* saved_software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  const std::optional<std::string> saved_software_value =
      saved_software ? std::optional<std::string>(saved_software) : std::nullopt;
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
  for (const auto& c : cases) {
    const DriDir dri(c.nodes);
    if (c.before) {
      ::setenv(kCpuRendering, c.before->c_str(), 1);
    } else {
      ::unsetenv(kCpuRendering);
    }
    choose_web_painting(dri.path());
    const char* value = std::getenv(kCpuRendering);
    EXPECT_EQ(value ? std::optional<std::string>(value) : std::nullopt, c.after)
        << c.nodes.size() << " nodes, before " << c.before.value_or("(unset)");
  }
  ::unsetenv(kCpuRendering);
  if (saved_software_value) ::setenv("LIBGL_ALWAYS_SOFTWARE", saved_software_value->c_str(), 1);
}

}  // namespace
}  // namespace selka::platform
