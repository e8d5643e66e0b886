#pragma once
// The UI layer's files, packed into the executable brotli-compressed by tools/pack_assets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace selka::config {

struct PackedAsset {
  std::string_view path;  // begins with '/'
  std::span<const std::uint8_t> compressed;
  std::size_t original_size;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const PackedAsset> entries) : entries_(entries) {}

  // The table compiled into this executable.
  static AssetTable packaged();

  const PackedAsset* find(std::string_view path) const;
  std::span<const PackedAsset> entries() const { return entries_; }

  // Decompresses one entry; fails when the stored bytes are not a valid brotli stream of the
  // recorded size.
  static Result<std::vector<std::uint8_t>> decompress(const PackedAsset& asset);

 private:
  std::span<const PackedAsset> entries_;
};

// Maps a request path to a table path: "/" and "" serve the document.
std::string normalize_asset_path(std::string_view request_path);

}  // namespace selka::config
