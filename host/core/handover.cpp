#include "core/handover.hpp"

namespace selka::platform {

std::string encode_handover(const Handover& h) {
  std::string out;
  out.append(h.cwd).push_back('\0');
  for (const auto& arg : h.args) out.append(arg).push_back('\0');
  return out;
}

Result<Handover> decode_handover(std::string_view text) {
  if (text.empty() || text.back() != '\0') return fail("malformed handover");
  Handover h;
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find('\0');
    std::string field(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (first) {
      h.cwd = std::move(field);
      first = false;
    } else {
      h.args.push_back(std::move(field));
    }
  }
  return h;
}

}  // namespace selka::platform
