#include "network/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace localstack {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct HeaderValue {
  std::string value;  // lower-cased first token
  std::vector<std::pair<std::string, std::string>> params;
};

// Parses `token *( ";" name "=" ( token / quoted-string ) )`. Returns nullopt on a syntax error.
std::optional<HeaderValue> parse_header_value(std::string_view text) {
  HeaderValue out;
  auto semi = text.find(';');
  out.value = lower(trim(text.substr(0, semi)));
  if (out.value.empty()) return std::nullopt;
  if (semi == std::string_view::npos) return out;
  std::size_t i = semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    auto eq = text.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = lower(trim(text.substr(i, eq - i)));
    if (name.empty()) return std::nullopt;
    i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '\\' && i < text.size()) {
          value.push_back(text[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          value.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      if (i < text.size() && text[i] != ';') return std::nullopt;
    } else {
      auto end = text.find(';', i);
      value = std::string(trim(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      i = end == std::string_view::npos ? text.size() : end;
    }
    if (i < text.size() && text[i] == ';') ++i;
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

const std::string* find_param(const HeaderValue& hv, std::string_view name) {
  for (const auto& [k, v] : hv.params)
    if (k == name) return &v;
  return nullptr;
}

bool valid_boundary(std::string_view b) {
  if (b.empty() || b.size() > 70) return false;
  for (unsigned char c : b) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return b.back() != ' ';
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type, std::string& error) {
  auto hv = parse_header_value(content_type);
  if (!hv || hv->value != "multipart/form-data") {
    error = "Content-Type must be multipart/form-data";
    return std::nullopt;
  }
  const std::string* b = find_param(*hv, "boundary");
  if (!b || !valid_boundary(*b)) {
    error = "multipart boundary is missing or invalid";
    return std::nullopt;
  }
  return *b;
}

MultipartResult parse_multipart(std::string_view body, std::string_view boundary, MultipartLimits limits) {
  MultipartResult result;
  auto fail = [&](std::string message) {
    result.parts.clear();
    result.error = std::move(message);
    return result;
  };
  if (!valid_boundary(boundary)) return fail("multipart boundary is missing or invalid");

  const std::string delimiter = "--" + std::string(boundary);
  const std::string inner = "\r\n" + delimiter;

  // The first delimiter is either at the very start or after a preamble ending in CRLF.
  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    auto found = body.find(inner);
    if (found == std::string_view::npos) return fail("multipart body has no boundary");
    pos = found + inner.size();
  }

  while (true) {
    if (body.substr(pos, 2) == "--") return result;  // closing delimiter; the epilogue is ignored
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return fail("malformed multipart delimiter line");
    pos += 2;

    if (result.parts.size() >= limits.max_parts) return fail("too many multipart parts");

    auto header_end = body.find("\r\n\r\n", pos);
    // A part without headers starts directly with the blank line.
    std::string_view header_block;
    std::size_t content_start;
    if (body.substr(pos, 2) == "\r\n") {
      header_block = {};
      content_start = pos + 2;
    } else {
      if (header_end == std::string_view::npos) return fail("multipart part headers are not terminated");
      header_block = body.substr(pos, header_end - pos);
      content_start = header_end + 4;
    }
    if (header_block.size() > limits.max_header_bytes) return fail("multipart part headers are too large");

    MultipartPart part;
    bool has_disposition = false;
    std::size_t line_start = 0;
    while (line_start < header_block.size()) {
      auto line_end = header_block.find("\r\n", line_start);
      if (line_end == std::string_view::npos) line_end = header_block.size();
      std::string_view line = header_block.substr(line_start, line_end - line_start);
      line_start = line_end + 2;
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return fail("malformed multipart part header");
      std::string name = lower(trim(line.substr(0, colon)));
      std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        if (has_disposition) return fail("duplicate Content-Disposition in multipart part");
        auto hv = parse_header_value(value);
        if (!hv || hv->value != "form-data") return fail("multipart part is not form-data");
        const std::string* field = find_param(*hv, "name");
        if (!field || field->empty()) return fail("multipart part has no field name");
        part.name = *field;
        if (const std::string* file = find_param(*hv, "filename")) part.filename = *file;
        has_disposition = true;
      } else if (name == "content-type") {
        auto hv = parse_header_value(value);
        if (!hv) return fail("malformed multipart Content-Type");
        part.content_type = hv->value;
      }
    }
    if (!has_disposition) return fail("multipart part has no Content-Disposition");

    auto next = body.find(inner, content_start);
    if (next == std::string_view::npos) return fail("multipart part is not terminated");
    part.data = body.substr(content_start, next - content_start);
    result.parts.push_back(std::move(part));
    pos = next + inner.size();
  }
}

}  // namespace localstack
