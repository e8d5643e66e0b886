#pragma once
// A strict multipart/form-data parser for request bodies. Parts refer into the body, which must
// outlive them. Malformed input yields an error text, never an exception or a partial result.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace localstack {

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // lower-cased media type without parameters; empty when absent
  std::string_view data;
};

struct MultipartLimits {
  std::size_t max_parts = 64;
  std::size_t max_header_bytes = 8192;
};

struct MultipartResult {
  std::vector<MultipartPart> parts;
  std::string error;  // empty when the body parsed
  bool ok() const { return error.empty(); }
};

// Extracts the boundary of a "multipart/form-data" Content-Type value; sets `error` otherwise.
std::optional<std::string> multipart_boundary(std::string_view content_type, std::string& error);

MultipartResult parse_multipart(std::string_view body, std::string_view boundary, MultipartLimits limits = {});

}  // namespace localstack
