#include "capture/privacy_mask.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture.hpp"
#include "capture/excluded_apps.hpp"
#include "testing/capture_support.hpp"
#include "testing/fake_capture.hpp"

namespace selka::capture {
namespace {

using platform::Image;
using platform::ScreenRect;
using platform::WindowArea;
using testing::FakeCapture;
using testing::FakeDisplay;
using testing::FakeWindow;

// ---------------------------------------------------------------------------------------------
// Names and matching

TEST(ExcludedAppNames, CleaningKeepsTheNameAndRefusesWhatCannotBeOne) {
  struct Case {
    const char* name;
    std::string input;
    const char* kept;  // nullptr: refused
  };
  const Case cases[] = {
      {"plain", "KeePassXC", "KeePassXC"},
      {"surrounding blanks", " \t1Password  ", "1Password"},
      {"inner blank kept", "Proton Pass", "Proton Pass"},
      {"Japanese", "パスワード", "パスワード"},
      {"longest allowed", std::string(kMaxAppNameLength, 'a'), "a"},
      {"empty", "", nullptr},
      {"only blanks", "   ", nullptr},
      {"one byte too long", std::string(kMaxAppNameLength + 1, 'a'), nullptr},
      {"newline", "keepass\nxc", nullptr},
      {"escape", "keepass\x1b", nullptr},
      {"broken UTF-8", "keepass\xc3", nullptr},
      {"overlong UTF-8 slash", "\xc0\xaf", nullptr},
      {"C1 control", "a\xc2\x85", nullptr},
  };
  for (const auto& c : cases) {
    auto clean = clean_app_name(c.input);
    if (c.kept == nullptr) {
      EXPECT_FALSE(clean) << c.name;
    } else if (std::string(c.name) == "longest allowed") {
      ASSERT_TRUE(clean) << c.name;
      EXPECT_EQ(clean->size(), kMaxAppNameLength);
    } else {
      ASSERT_TRUE(clean) << c.name << ": " << clean.error().message;
      EXPECT_EQ(*clean, c.kept) << c.name;
    }
  }
}

TEST(ExcludedAppNames, ListDropsLaterDuplicatesAndHasALimit) {
  const std::vector<std::string> names = {"KeePassXC", "bitwarden", "keepassxc", " Bitwarden "};
  auto list = clean_app_list(names);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"KeePassXC", "bitwarden"}));

  std::vector<std::string> many;
  for (std::size_t i = 0; i <= kMaxExcludedApps; ++i) many.push_back("app" + std::to_string(i));
  EXPECT_FALSE(clean_app_list(many));
  many.pop_back();
  EXPECT_TRUE(clean_app_list(many));

  const std::vector<std::string> bad = {"ok", ""};
  EXPECT_FALSE(clean_app_list(bad));
}

TEST(ExcludedAppMatch, WholeNamesIgnoringAsciiCase) {
  const std::vector<std::string> excluded = {"KeePassXC", "1password"};
  struct Case {
    const char* name;
    std::vector<std::string> program;
    std::optional<std::string> entry;
  };
  const Case cases[] = {
      {"WM_CLASS class, other case", {"keepassxc", "KeePassXC"}, "KeePassXC"},
      {"process name only", {"xterm", "XTerm", "1Password"}, "1password"},
      {"a part of a name", {"keepass", "pass"}, std::nullopt},
      {"a longer name", {"keepassxc-proxy"}, std::nullopt},
      {"no names known", {}, std::nullopt},
      {"unrelated", {"firefox", "Navigator"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excluded_entry(c.program, excluded), c.entry) << c.name;
  }
  EXPECT_EQ(excluded_entry(std::vector<std::string>{"keepassxc"}, std::vector<std::string>{}),
            std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Regions and masking

std::int64_t area_of(const std::vector<ScreenRect>& parts) {
  std::int64_t sum = 0;
  for (const auto& p : parts) sum += p.width * p.height;
  return sum;
}

TEST(UncoveredParts, SubtractsEveryCoverWithoutOverlap) {
  struct Case {
    const char* name;
    ScreenRect area;
    std::vector<ScreenRect> covers;
    std::int64_t left;
  };
  const Case cases[] = {
      {"no cover", {0, 0, 10, 10}, {}, 100},
      {"cover beside it", {0, 0, 10, 10}, {{10, 0, 5, 5}}, 100},
      {"hole in the middle", {0, 0, 10, 10}, {{2, 3, 4, 5}}, 80},
      {"fully covered", {5, 5, 10, 10}, {{0, 0, 100, 100}}, 0},
      {"two overlapping covers", {0, 0, 10, 10}, {{0, 0, 6, 10}, {4, 0, 6, 5}}, 20},
      {"empty area", {0, 0, 0, 10}, {}, 0},
  };
  for (const auto& c : cases) {
    const auto parts = uncovered_parts(c.area, c.covers);
    EXPECT_EQ(area_of(parts), c.left) << c.name;
    // Disjoint, inside the area, and clear of every cover.
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& p = parts[i];
      EXPECT_GE(p.x, c.area.x) << c.name;
      EXPECT_LE(p.x + p.width, c.area.x + c.area.width) << c.name;
      for (const auto& cover : c.covers) {
        const bool apart = p.x + p.width <= cover.x || cover.x + cover.width <= p.x ||
                           p.y + p.height <= cover.y || cover.y + cover.height <= p.y;
        EXPECT_TRUE(apart) << c.name;
      }
      for (std::size_t j = i + 1; j < parts.size(); ++j) {
        const auto& q = parts[j];
        const bool apart = p.x + p.width <= q.x || q.x + q.width <= p.x || p.y + p.height <= q.y ||
                           q.y + q.height <= p.y;
        EXPECT_TRUE(apart) << c.name;
      }
    }
  }
}

bool is_black_at(const Image& image, std::int64_t x, std::int64_t y) {
  const std::size_t i = (static_cast<std::size_t>(y - image.y) * image.width +
                         static_cast<std::size_t>(x - image.x)) *
                        4;
  return image.rgba[i] == 0 && image.rgba[i + 1] == 0 && image.rgba[i + 2] == 0;
}

WindowArea window(platform::WindowHandle handle, ScreenRect frame, std::string program) {
  return WindowArea{handle, frame, {std::move(program)}};
}

TEST(MaskExcludedWindows, BlacksOutOnlyWhereAnExcludedWindowShows) {
  // A 100 x 60 picture placed at (50, 20) on the screen. The password manager lies partly under
  // an editor and partly outside the picture.
  Image image = FakeCapture::solid(100, 60, 200, 120, 40);
  image.x = 50;
  image.y = 20;
  const std::vector<WindowArea> windows = {
      window(1, {120, 10, 40, 30}, "gedit"),      // above, covers part of the excluded window
      window(2, {100, 0, 100, 50}, "keepassxc"),  // excluded; x 100..200, y 0..50
      window(3, {0, 0, 400, 300}, "keepassxc"),   // excluded too, under both (second part)
  };
  const std::vector<std::string> excluded = {"KeePassXC"};
  const auto masked = mask_excluded_windows(image, std::span(windows).first(2), excluded);

  // The excluded window's part of the picture: x 100..150, y 20..50 = 50 x 30 = 1500 pixels,
  // less the editor's part of that: x 120..150, y 20..40 = 30 x 20 = 600.
  EXPECT_EQ(masked, 900u);
  EXPECT_TRUE(is_black_at(image, 100, 20));
  EXPECT_TRUE(is_black_at(image, 149, 49));
  EXPECT_TRUE(is_black_at(image, 110, 45));
  EXPECT_FALSE(is_black_at(image, 125, 25));  // the editor above it
  EXPECT_FALSE(is_black_at(image, 99, 30));   // left of it
  EXPECT_FALSE(is_black_at(image, 120, 50));  // below it
  EXPECT_FALSE(is_black_at(image, 50, 79));

  // A window under others shows only where they leave room; the window list decides.
  Image whole = FakeCapture::solid(400, 300, 200, 120, 40);
  const auto under = mask_excluded_windows(whole, windows, excluded);
  EXPECT_EQ(under, 400u * 300u - 40u * 30u);
  EXPECT_FALSE(is_black_at(whole, 130, 15));
  EXPECT_TRUE(is_black_at(whole, 399, 299));

  Image untouched = FakeCapture::solid(10, 10, 1, 2, 3);
  EXPECT_EQ(mask_excluded_windows(untouched, windows, std::vector<std::string>{}), 0u);
  EXPECT_EQ(untouched.rgba, FakeCapture::solid(10, 10, 1, 2, 3).rgba);
}

// ---------------------------------------------------------------------------------------------
// Capturing with the rules

constexpr platform::ProcessId kSelf = 100;

FakeWindow fake_window(platform::WindowHandle handle, Image image) {
  return FakeWindow{handle, 7u, false, image.width, image.height, std::move(image)};
}

Image at(Image image, std::int64_t x, std::int64_t y) {
  image.x = x;
  image.y = y;
  return image;
}

// A screen of 400 x 300: a browser at (0, 0) 300 x 200 and a password manager at (200, 100)
// 200 x 150 in either stacking order; the display is grey, the browser blue, the password
// manager red, as each grab would see them.
FakeCapture desktop(bool manager_in_front) {
  const ScreenRect browser{0, 0, 300, 200};
  const ScreenRect manager{200, 100, 200, 150};
  Image display = FakeCapture::solid(400, 300, 128, 128, 128);
  std::vector<FakeWindow> windows = {
      fake_window(1, at(FakeCapture::solid(300, 200, 0, 0, 255), 0, 0)),
      fake_window(2, at(FakeCapture::solid(200, 150, 255, 0, 0), 200, 100)),
  };
  std::vector<WindowArea> areas = {window(1, browser, "firefox"), window(2, manager, "KeePassXC")};
  if (manager_in_front) {
    std::swap(windows[0], windows[1]);
    std::swap(areas[0], areas[1]);
  }
  FakeCapture capture(windows, std::vector{FakeDisplay{9, true, display}});
  capture.with_areas(areas);
  return capture;
}

testing::DecodedImage decoded(const Result<PrivateCapture>& outcome) {
  const auto* frame = outcome ? std::get_if<CapturedFrame>(&*outcome) : nullptr;
  if (frame == nullptr) {
    ADD_FAILURE() << "no frame";
    return {};
  }
  auto image = testing::decode_frame_base64(frame->image_base64);
  if (!image) {
    ADD_FAILURE() << "the frame does not decode";
    return {};
  }
  return *image;
}

// Whether any pixel of the decoded picture is clearly red, the password manager's colour.
bool shows_red(const testing::DecodedImage& image) {
  for (std::size_t i = 0; i + 2 < image.rgb.size(); i += 3) {
    if (image.rgb[i] > 150 && image.rgb[i + 1] < 80 && image.rgb[i + 2] < 80) return true;
  }
  return false;
}

TEST(CaptureFramesPrivate, ExcludedWindowInFrontGivesTheDisplayWithItBlackedOut) {
  auto capture = desktop(true);
  const auto outcome = capture_frames_private(capture, kSelf, {{"keepassxc"}, false});
  const auto image = decoded(outcome);
  EXPECT_EQ(capture.grabs(), (std::vector<std::string>{"display 9"}));
  EXPECT_EQ(image.width, 400u);
  EXPECT_FALSE(shows_red(image));
  const auto pixel = [&](std::size_t x, std::size_t y) { return image.rgb[(y * 400 + x) * 3]; };
  EXPECT_LT(pixel(300, 200), 16);  // where the password manager was
  EXPECT_GT(pixel(50, 250), 100);  // the grey desktop around it
}

TEST(CaptureFramesPrivate, ExcludedWindowInFrontSkipsWhenAsked) {
  auto capture = desktop(true);
  const auto outcome = capture_frames_private(capture, kSelf, {{"KEEPASSXC"}, true});
  ASSERT_TRUE(outcome);
  const auto* skipped = std::get_if<SkippedForPrivacy>(&*outcome);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->app, "KEEPASSXC");
  EXPECT_TRUE(capture.grabs().empty()) << "no pixels are taken at all";
}

TEST(CaptureFramesPrivate, ExcludedWindowOverTheChosenOneIsBlackedOutOfIt) {
  // The password manager's window is too small to be the subject (150 x 80), but it lies over
  // the browser, and the browser's grab, taken from the screen, shows it.
  Image browser = FakeCapture::solid(300, 200, 0, 0, 255);
  for (std::size_t y = 50; y < 130; ++y) {
    for (std::size_t x = 100; x < 250; ++x) {
      browser.rgba[(y * 300 + x) * 4] = 255;
      browser.rgba[(y * 300 + x) * 4 + 2] = 0;
    }
  }
  FakeCapture capture(
      std::vector{FakeWindow{2, 7u, false, 150u, 80u, FakeCapture::solid(150, 80, 255, 0, 0)},
                  fake_window(1, browser)},
      std::vector{FakeDisplay{9, true, FakeCapture::solid(400, 300, 128, 128, 128)}});
  capture.with_areas(std::vector{window(2, {100, 50, 150, 80}, "keepassxc"),
                                 window(1, {0, 0, 300, 200}, "firefox")});
  ASSERT_TRUE(shows_red(decoded(capture_frames_private(capture, kSelf, {{}, false}))));
  const auto image = decoded(capture_frames_private(capture, kSelf, {{"keepassxc"}, true}));
  EXPECT_EQ(capture.grabs(), (std::vector<std::string>{"window 1", "window 1"}));
  EXPECT_EQ(image.width, 300u);
  EXPECT_FALSE(shows_red(image));
  EXPECT_GT(image.rgb[(199 * 300 + 299) * 3 + 2], 200) << "the rest of the browser stays";
}

TEST(CaptureFramesPrivate, WithoutRulesOrWindowKnowledgeItIsThePlainCapture) {
  // An empty list asks nothing more of the component.
  auto plain = desktop(true);
  const auto image = decoded(capture_frames_private(plain, kSelf, {{}, true}));
  EXPECT_TRUE(shows_red(image));
  EXPECT_EQ(plain.grabs(), (std::vector<std::string>{"window 2"}));

  // A screen cast of a whole monitor cannot tell windows apart: the list cannot apply.
  FakeCapture portal({std::vector<FakeWindow>{}},
                     std::vector{FakeDisplay{1, true, FakeCapture::solid(64, 32, 255, 0, 0)}});
  const auto whole = decoded(capture_frames_private(portal, kSelf, {{"keepassxc"}, true}));
  EXPECT_TRUE(shows_red(whole));
}

TEST(CaptureFramesPrivate, UnknownWindowsMeanNoPicture) {
  auto capture = desktop(false);
  capture.with_areas(std::unexpected(Error{"connection lost"}));
  const auto outcome = capture_frames_private(capture, kSelf, {{"keepassxc"}, false});
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("connection lost"), std::string::npos);
  EXPECT_TRUE(capture.grabs().empty());
}

// ---------------------------------------------------------------------------------------------
// The list's file

class ExcludedAppsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("selka-excluded-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file() const { return dir_ / "data" / std::string(kExcludedAppsFile); }
  std::string read() const {
    std::ifstream in(file());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path dir_;
};

TEST_F(ExcludedAppsFileTest, StartsEmptyKeepsChangesAndReadsThemBack) {
  ExcludedApps apps(file());
  EXPECT_TRUE(apps.list().empty());
  EXPECT_FALSE(apps.load_error());

  auto kept = apps.replace({" KeePassXC", "Bitwarden", "keepassxc"});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, (std::vector<std::string>{"KeePassXC", "Bitwarden"}));
  EXPECT_EQ(apps.list(), *kept);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".tmp"));

  EXPECT_EQ(ExcludedApps(file()).list(), *kept);
}

TEST_F(ExcludedAppsFileTest, BadInputChangesNothing) {
  ExcludedApps apps(file());
  ASSERT_TRUE(apps.replace({"KeePassXC"}));
  const std::string before = read();
  EXPECT_FALSE(apps.replace({"ok", "bad\nname"}));
  EXPECT_EQ(apps.list(), (std::vector<std::string>{"KeePassXC"}));
  EXPECT_EQ(read(), before);
}

TEST_F(ExcludedAppsFileTest, DamagedFileIsReportedAndLeftAlone) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"not JSON", "{\"version\":1,\"apps\":[\"kee"},
      {"other version", R"({"version":2,"apps":[]})"},
      {"apps not a list", R"({"version":1,"apps":"keepassxc"})"},
      {"a name that is not text", R"({"version":1,"apps":[3]})"},
      {"a name with a control character", R"({"version":1,"apps":["a\u0001"]})"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::trunc) << c.content;
    ExcludedApps apps(file());
    EXPECT_TRUE(apps.list().empty()) << c.name;
    ASSERT_TRUE(apps.load_error()) << c.name;
    EXPECT_NE(apps.load_error()->find("damaged"), std::string::npos) << c.name;
    EXPECT_EQ(read(), c.content) << c.name;
  }
}

}  // namespace
}  // namespace selka::capture
