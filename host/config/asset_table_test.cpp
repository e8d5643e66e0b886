/*
 * Compares the packed table with the UI build directory on disk, in both directions, and
 * decompresses each file to check its bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/asset_table.hpp"

namespace selka::config {
namespace {

namespace fs = std::filesystem;

// Every file of the UI build is in the packed table and round-trips through brotli unchanged.
TEST(PackedAssets, EveryUiBuildFileIsPackedAndRoundTrips) {
  const fs::path dist = SELKA_UI_DIST;
  auto table = AssetTable::packaged();
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Table paths begin with a slash and use forward slashes on every platform, hence the prefix
    // and generic_string.
    const auto path = "/" + fs::relative(e.path(), dist).generic_string();
    const auto* asset = table.find(path);
    ASSERT_NE(asset, nullptr) << path;
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<std::uint8_t> want{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
    auto got = AssetTable::decompress(*asset);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(*got, want) << path;
  }
  // Each file was found above, so equal counts also prove that the table holds no entry without a
  // file.
  EXPECT_EQ(table.entries().size(), files);
  // Without this check, an empty build directory and an empty table would pass.
  ASSERT_NE(table.find("/index.html"), nullptr);
  EXPECT_EQ(table.find("/nope.js"), nullptr);
  // Lookup compares text and resolves no dot segments, so this path matches nothing.
  EXPECT_EQ(table.find("/../index.html"), nullptr);
}

}  // namespace
}  // namespace selka::config
