/*
 * Looks up packed files by exact path and unpacks them on demand, without caching the result.
 */
#include "config/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace selka::config {

// The returned pointer refers into the array behind the table's span, so it is valid only as long
// as that array.
const PackedAsset* AssetTable::find(std::string_view path) const {
  auto it = std::ranges::find(entries_, path, &PackedAsset::path);
  return it == entries_.end() ? nullptr : &*it;
}

Result<std::vector<std::uint8_t>> AssetTable::decompress(const PackedAsset& asset) {
  std::vector<std::uint8_t> out(asset.original_size);
  // Goes in as the buffer's capacity and comes back as the bytes written: a stream longer than
  // recorded fails to decode, a shorter one fails the size comparison.
  std::size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                    out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size) {
    return fail("packed asset " + std::string(asset.path) + " is corrupt");
  }
  return out;
}

std::string normalize_asset_path(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") return "/index.html";
  std::string path(request_path);
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace selka::config
