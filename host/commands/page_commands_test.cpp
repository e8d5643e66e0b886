// The groups the page uses to query its window, open links and show menus, against fakes of
// the platform seams.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/host_commands.hpp"
#include "core/event_bus.hpp"
#include "platform/menus.hpp"
#include "platform/opener.hpp"
#include "testing/fake_window.hpp"

namespace selka {
namespace {

Result<json> call(const CommandRegistry& r, std::string_view name, const json& args,
                  platform::WindowOps* window = nullptr) {
  std::optional<Result<json>> out;
  r.dispatch(name, args, Invocation{window}, [&](Result<json> res) { out = std::move(res); });
  EXPECT_TRUE(out.has_value()) << name << " must answer before it returns";
  return out.value_or(fail("no answer"));
}

TEST(WindowQueryCommands, AnswerFromTheInvokingWindow) {
  CommandRegistry r;
  register_window_commands(r, HostServices{});
  fakes::FakeWindow window;
  window.size = {1920, 1200};
  window.position = {-5, 40};
  window.displays = {{0, 0, 3840, 2160, 2.0}};
  window.maximized = true;
  window.cursor = {300, 7};

  struct Case {
    std::string_view command;
    json value;
  };
  const Case cases[] = {
      {"plugin:window|inner_size", {{"width", 1920}, {"height", 1200}}},
      {"plugin:window|outer_position", {{"x", -5}, {"y", 40}}},
      {"plugin:window|current_monitor",
       {{"position", {{"x", 0}, {"y", 0}}},
        {"size", {{"width", 3840}, {"height", 2160}}},
        {"scaleFactor", 2.0}}},
      {"plugin:window|scale_factor", 2},
      {"plugin:window|title", "Selka Rezi"},
      {"plugin:window|is_maximized", true},
      {"plugin:window|is_minimized", false},
      {"plugin:window|is_visible", true},
      {"plugin:window|cursor_position", {{"x", 300}, {"y", 7}}},
      {"plugin:window|start_dragging", nullptr},
      {"plugin:window|toggle_maximize", nullptr},
  };
  for (const auto& c : cases) {
    auto res = call(r, c.command, json::object(), &window);
    ASSERT_TRUE(res) << c.command << ": " << res.error().message;
    EXPECT_EQ(*res, c.value) << c.command;
  }
  // Off every display, there is no current monitor.
  window.position = {10000, 10000};
  EXPECT_EQ(call(r, "plugin:window|current_monitor", json::object(), &window).value(), nullptr);
}

TEST(WindowQueryCommands, WithoutAWindowOrOnFailure) {
  CommandRegistry r;
  register_window_commands(r, HostServices{});
  const char* commands[] = {"plugin:window|inner_size",      "plugin:window|outer_position",
                            "plugin:window|current_monitor", "plugin:window|scale_factor",
                            "plugin:window|title",           "plugin:window|is_maximized",
                            "plugin:window|is_minimized",    "plugin:window|cursor_position",
                            "plugin:window|start_dragging",  "plugin:window|toggle_maximize"};
  for (const char* name : commands) {
    auto res = call(r, name, json::object());
    ASSERT_FALSE(res) << name;
    EXPECT_EQ(res.error().message, "window not found") << name;
  }
  // A window that is gone is simply not visible.
  EXPECT_EQ(call(r, "plugin:window|is_visible", json::object()).value(), false);

  fakes::FakeWindow window;
  window.fail_on("title", "window is not available");
  window.fail_on("toggle_maximize", "window is not available");
  for (const char* name : {"plugin:window|title", "plugin:window|toggle_maximize"}) {
    auto res = call(r, name, json::object(), &window);
    ASSERT_FALSE(res) << name;
    EXPECT_EQ(res.error().message, "window is not available") << name;
  }
}

struct RecordingOpener final : platform::Opener {
  std::vector<std::string> opened;
  Result<void> open(std::string_view url) override {
    opened.emplace_back(url);
    return {};
  }
};

TEST(OpenerCommands, OnlyWebMailAndPhoneLinksReachTheDesktop) {
  RecordingOpener opener;
  CommandRegistry r;
  register_opener_commands(r, HostServices{.opener = &opener});
  struct Case {
    json args;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{{"url", "https://example.com/a?b=c"}}, std::nullopt},
      {{{"url", "MAILTO:someone@example.com"}}, std::nullopt},
      {{{"url", "tel:+81-3-1234"}}, std::nullopt},
      {{{"url", "file:///etc/passwd"}}, "opening file: URLs are not allowed"},
      {{{"url", "pavochat://auth/callback"}}, "opening pavochat: URLs are not allowed"},
      {{{"url", "javascript:alert(1)"}}, "opening javascript: URLs are not allowed"},
      {{{"url", "/relative/path"}}, "not a URL"},
      {{{"url", "http:/etc/passwd"}}, "not a well-formed http: URL"},
      {{{"url", 5}},
       "invalid args `url` for command `plugin:opener|open_url`: invalid type: number, expected a "
       "string"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    auto res = call(r, "plugin:opener|open_url", c.args);
    if (c.error) {
      ASSERT_FALSE(res) << c.args.dump();
      EXPECT_EQ(res.error().message, *c.error);
    } else {
      ASSERT_TRUE(res) << c.args.dump() << ": " << res.error().message;
      expected.push_back(c.args["url"].get<std::string>());
    }
  }
  EXPECT_EQ(opener.opened, expected);
}

TEST(EventCommands, ThePageCannotRaiseTheHostsEvents) {
  EventBus events;
  std::vector<std::pair<std::string, json>> delivered;
  events.set_page_sink([&](std::string_view event, std::int64_t, const json& payload) {
    delivered.emplace_back(std::string(event), payload);
  });
  int host_heard = 0;
  events.listen_host("deep-link://new-url", [&](const json&) { ++host_heard; });
  CommandRegistry r;
  register_event_commands(r, HostServices{.events = &events});
  for (const char* name :
       {"deep-link://new-url", "menu://activate", "updater://download", "page-local"}) {
    ASSERT_TRUE(call(r, "plugin:event|listen", {{"event", name}, {"handler", 1}}));
  }

  const json link = json::array({"pavochat://auth/callback?code=forged"});
  for (const char* cmd : {"plugin:event|emit", "plugin:event|emit_to"}) {
    for (const char* name :
         {"deep-link://new-url", "menu://activate", "updater://download", "x://y"}) {
      auto res = call(r, cmd, {{"event", name}, {"payload", link}});
      ASSERT_FALSE(res) << cmd << " " << name;
      EXPECT_EQ(res.error().message, std::string("event ") + name + " is raised by the host only");
    }
  }
  EXPECT_EQ(host_heard, 0);
  EXPECT_TRUE(delivered.empty());

  // Events of the page's own still travel.
  ASSERT_TRUE(call(r, "plugin:event|emit", {{"event", "page-local"}, {"payload", 7}}));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (std::pair<std::string, json>{"page-local", 7}));
}

// Keeps built menus; `choose` plays the user picking an item and closing the menu.
struct FakeMenus final : platform::Menus {
  struct Built {
    std::vector<platform::MenuItem> items;
    OnActivate on_activate;
  };
  std::map<std::int64_t, Built> built;
  std::optional<std::int64_t> shown;
  OnClosed on_closed;

  Result<std::int64_t> create(const std::vector<platform::MenuItem>& items,
                              OnActivate on_activate) override {
    const auto id = static_cast<std::int64_t>(built.size()) + 1;
    built[id] = {items, std::move(on_activate)};
    return id;
  }
  void popup(std::int64_t menu, OnClosed closed) override {
    if (!built.contains(menu)) return closed(fail("menu not found"));
    shown = menu;
    on_closed = std::move(closed);
  }
  void choose(const std::string& item) {
    built.at(*shown).on_activate(*shown, item);
    on_closed({});
  }
};

TEST(MenuCommands, ChosenItemIsEmittedBeforeThePopupAnswers) {
  FakeMenus menus;
  EventBus events;
  std::vector<std::string> order;
  events.listen_host("menu://activate",
                     [&](const json& payload) { order.push_back("activate " + payload.dump()); });
  CommandRegistry r;
  register_menu_commands(r, HostServices{.events = &events, .menus = &menus});

  auto id = call(r, "plugin:menu|new",
                 {{"items",
                   {{{"id", "wipe"}, {"text", "Wipe"}},
                    {{"separator", true}},
                    {{"id", "quit"}, {"text", "Quit"}}}}});
  ASSERT_TRUE(id) << id.error().message;
  const auto& items = menus.built.at(id->get<std::int64_t>()).items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, "Wipe");
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(items[2].id, "quit");

  std::optional<Result<json>> popup;
  r.dispatch("plugin:menu|popup", {{"rid", *id}}, Invocation{}, [&](Result<json> res) {
    order.push_back("popup answered");
    popup = std::move(res);
  });
  EXPECT_FALSE(popup) << "the popup answers when the menu closes";
  menus.choose("quit");
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->value(), nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{R"(activate {"id":"quit","menu":)" + id->dump() + "}",
                                             "popup answered"}));
}

TEST(MenuCommands, BadItemsAndUnknownMenusAreErrors) {
  FakeMenus menus;
  EventBus events;
  CommandRegistry r;
  register_menu_commands(r, HostServices{.events = &events, .menus = &menus});
  struct Case {
    std::string_view command;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"plugin:menu|new", json::object(),
       "invalid args `items` for command `plugin:menu|new`: expected an array"},
      {"plugin:menu|new", {{"items", {{{"id", "x"}}}}}, "menu item needs a string id and text"},
      {"plugin:menu|new",
       {{"items", {{{"id", 1}, {"text", "x"}}}}},
       "menu item needs a string id and text"},
      {"plugin:menu|new", {{"items", {"Quit"}}}, "menu item needs a string id and text"},
      {"plugin:menu|popup", {{"rid", 99}}, "menu not found"},
      {"plugin:menu|popup", json::object(),
       "invalid args `rid` for command `plugin:menu|popup`: command plugin:menu|popup missing "
       "required key rid"},
  };
  for (const auto& c : cases) {
    auto res = call(r, c.command, c.args);
    ASSERT_FALSE(res) << c.command << " " << c.args.dump();
    EXPECT_EQ(res.error().message, c.error);
  }
  EXPECT_TRUE(menus.built.empty());
}

}  // namespace
}  // namespace selka
