#pragma once
// Small wrappers over OpenSSL for the local stack: randomness, digests, HMAC, the password hash
// and the encodings tokens use. Nothing here allocates secrets in logs or error texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace localstack {

// Cryptographically secure random bytes (OpenSSL's RAND_bytes); aborts if the generator fails,
// because every caller would otherwise hand out predictable secrets.
std::string random_bytes(std::size_t count);
// A random token of `bytes` random bytes, base64url without padding.
std::string random_token(std::size_t bytes = 32);
// A random version-4 UUID in canonical lower-case form.
std::string random_uuid();

std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string base64_encode(std::string_view data);
std::string base64url_encode(std::string_view data);
// Strict decoders: reject characters outside the alphabet and impossible lengths.
std::optional<std::string> base64url_decode(std::string_view text);

struct PasswordHashCost {
  std::uint64_t n = 16384;
  std::uint32_t r = 8;
  std::uint32_t p = 1;
};

// Salted scrypt hash in the form "scrypt$N$r$p$salt$hash" (salt and hash in base64url), so that a
// later change of cost still verifies hashes stored before it.
std::string hash_password(std::string_view password, PasswordHashCost cost = {});
bool verify_password(std::string_view password, std::string_view stored);

}  // namespace localstack
