// libFuzzer target: the multipart/form-data parser and the boundary extraction must never crash,
// and every part they return must lie inside the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "network/multipart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the Content-Type header value, the rest the body.
  auto newline = input.find('\n');
  std::string_view content_type = input.substr(0, newline);
  std::string_view body = newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  std::string error;
  auto boundary = localstack::multipart_boundary(content_type, error);
  auto result = localstack::parse_multipart(body, boundary ? std::string_view(*boundary) : std::string_view("fuzz-boundary"));
  if (!result.ok() && !result.parts.empty()) std::abort();
  for (const auto& part : result.parts) {
    if (part.name.empty()) std::abort();
    if (part.data.data() < body.data() || part.data.data() + part.data.size() > body.data() + body.size()) std::abort();
  }
  return 0;
}
