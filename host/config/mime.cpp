/*
 * Picks a content type by comparing the end of the path with a fixed list of extensions,
 * case-sensitively.
 */
#include "config/mime.hpp"

#include <array>
#include <utility>

namespace selka::config {

std::string_view content_type_for(std::string_view path) {
  // The array size must equal the number of rows. A spare slot would hold an empty extension,
  // which matches every path and would answer with an empty type instead of the fallback.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      // WebAssembly must carry its own type, or the runtime falls back to a slow compile.
      {".wasm", "application/wasm"},
      {".onnx", "application/octet-stream"},
      {".moc3", "application/octet-stream"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".webp", "image/webp"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The length check comes first because the subtraction is unsigned: a two-character path
    // against .html would wrap and make substr throw.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

}  // namespace selka::config
