/*
 * Exercises the configuration lookups with small tables of inputs: command grants, opener schemes,
 * content types and asset paths. Most cases need no packed data, since the functions depend on
 * their arguments and fixed tables alone. The last test builds its own one-entry asset table to
 * reach the decompression failure.
 */
#include <gtest/gtest.h>

#include "config/access_rules.hpp"
#include "config/asset_table.hpp"
#include "config/mime.hpp"

namespace selka::config {
namespace {

// The denied list mixes setters from a group that is partly granted with groups that are not
// granted at all. The entry with a trailing space shows that names are matched exactly, without
// trimming.
TEST(AccessRules, GrantsOnlyTheListedShellCommands) {
  for (auto cmd :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url",
        "plugin:window|start_dragging", "plugin:window|toggle_maximize", "plugin:window|inner_size",
        "plugin:menu|popup", "plugin:process|restart", "plugin:deep-link|get_current"}) {
    EXPECT_TRUE(shell_command_allowed(cmd)) << cmd;
  }
  // Window setters, exiting the process and anything unknown stay denied.
  for (auto cmd :
       {"plugin:window|set_size", "plugin:window|set_position", "plugin:window|set_always_on_top",
        "plugin:window|set_decorations", "plugin:window|set_visible_on_all_workspaces",
        "plugin:window|close", "plugin:process|exit", "plugin:fs|read_file", "plugin:shell|execute",
        "plugin:event|listen ", "plugin:opener|open_path"}) {
    EXPECT_FALSE(shell_command_allowed(cmd)) << cmd;
  }
}

// The upper-case HTTPS passes because the scheme is lowered before comparison. The app's own two
// schemes are refused along with the foreign ones, and so is an empty scheme.
TEST(AccessRules, OpenerSchemes) {
  for (auto s : {"http", "https", "HTTPS", "mailto", "tel"})
    EXPECT_TRUE(opener_scheme_allowed(s)) << s;
  for (auto s : {"file", "pavochat", "javascript", "ftp", "selka", ""})
    EXPECT_FALSE(opener_scheme_allowed(s)) << s;
}

// Names with several dots, such as mao_pro.model3.json, show that only the end of the path
// decides. The .bin case covers the fallback for an extension that is not in the table.
TEST(Mime, ContentTypesOfThePackedFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-C_79QGUx.js", "text/javascript; charset=utf-8"},
      {"/vad/ort-wasm-simd-threaded.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index-DihTVgdB.css", "text/css; charset=utf-8"},
      {"/vad/ort-wasm-simd-threaded.wasm", "application/wasm"},
      {"/vad/silero_vad_v5.onnx", "application/octet-stream"},
      {"/live2d/mao/mao_pro.moc3", "application/octet-stream"},
      {"/live2d/mao/mao_pro.model3.json", "application/json"},
      {"/live2d/haru/haru_greeter_t05.2048/texture_00.png", "image/png"},
      {"/unknown.bin", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(AssetTable, NormalizesRequestPaths) {
  EXPECT_EQ(normalize_asset_path(""), "/index.html");
  EXPECT_EQ(normalize_asset_path("/"), "/index.html");
  EXPECT_EQ(normalize_asset_path("/assets/a.js"), "/assets/a.js");
}

TEST(AssetTable, CorruptEntryIsAnErrorNotACrash) {
  static const std::uint8_t garbage[] = {1, 2, 3, 4, 5};
  // The entry claims 100 bytes for a five-byte stream. The array must outlive the table, which
  // keeps only a span over it.
  const PackedAsset entries[] = {{"/x.js", garbage, 100}};
  AssetTable table(entries);
  ASSERT_NE(table.find("/x.js"), nullptr);
  EXPECT_EQ(table.find("/y.js"), nullptr);
  EXPECT_FALSE(AssetTable::decompress(*table.find("/x.js")));
}

}  // namespace
}  // namespace selka::config
