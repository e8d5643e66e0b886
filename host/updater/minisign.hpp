#pragma once
// Minisign signatures, checked with OpenSSL: Ed25519 over the file itself (the legacy "Ed"
// form) or over its BLAKE2b-512 hash (the prehashed "ED" form), plus the global signature that
// binds the trusted comment to the signature.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace selka::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// A public key from the text of a minisign .pub file (comment line and key line), or from the
// key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// A public key as the build stores it: the base64 encoding of the .pub file's text.
Result<PublicKey> parse_public_key_base64(std::string_view base64);

// A signature from the text of a .minisig file.
Result<Signature> parse_signature(std::string_view text);
// A signature as the update manifest carries it: base64 of the .minisig file's text.
Result<Signature> parse_signature_base64(std::string_view base64);

// Succeeds only when the signature was made by `key` over exactly `data` and the trusted comment
// is intact.
Result<void> verify(std::span<const std::uint8_t> data, const Signature& sig, const PublicKey& key);

// Standard base64 (with padding); whitespace is not accepted.
Result<std::string> base64_decode(std::string_view text);

}  // namespace selka::updater
