#include "updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "updater/signature_primitives.hpp"

namespace selka::updater {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The value of one base64 character; "=" counts as zero bits, and the bytes it stands for are
// dropped after decoding.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return fail("invalid base64");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = base64_value(text[i + k]);
      if (v < 0) return fail("invalid base64");
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    out += static_cast<char>((group >> 8) & 0xFF);
    out += static_cast<char>(group & 0xFF);
  }
  std::size_t pad = 0;
  if (text.ends_with("=="))
    pad = 2;
  else if (text.ends_with("="))
    pad = 1;
  out.resize(out.size() - pad);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::erase_if(lines, [](std::string_view l) { return l.empty(); });
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("the update public key is not a minisign public key");
  auto raw = base64_decode(lines[0]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
    return fail("the update public key is not a minisign public key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_base64(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return fail("the update public key is not valid base64");
  return parse_public_key(*text);
}

Result<Signature> parse_signature(std::string_view text) {
  const auto malformed = [] { return fail("the update signature is malformed"); };
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return malformed();
  }
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 74) return malformed();
  Signature sig;
  const auto alg = raw->substr(0, 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return fail("the update signature uses an unknown algorithm");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return malformed();
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<Signature> parse_signature_base64(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return fail("the update signature is not valid base64");
  return parse_signature(*text);
}

Result<void> verify(std::span<const std::uint8_t> data, const Signature& sig,
                    const PublicKey& key) {
  if (sig.key_id != key.key_id) {
    return fail("the update package was signed with another key");
  }
  bool ok = false;
  if (sig.prehashed) {
    auto hash = blake2b512(data);
    if (!hash) return std::unexpected(hash.error());
    ok = ed25519_verify(key, *hash, sig.signature);
  } else {
    ok = ed25519_verify(key, data, sig.signature);
  }
  if (!ok) return fail("the update package's signature does not verify");

  // The global signature covers the file signature followed by the trusted comment, so the
  // comment (timestamp, file name) cannot be altered without the key.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key, global, sig.global_signature)) {
    return fail("the update signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace selka::updater
