#pragma once
// The byte-level pieces of the auth storage: strict base64, UTF-8 validation, an AES-256-GCM
// cipher and wiping of secrets. The cipher and the wipe have one implementation per system:
// OpenSSL on Linux (aes_gcm_openssl.cpp), BCrypt on Windows (platform/windows/).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace selka::auth_crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Base64 with the standard alphabet and "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Decodes canonical base64 only: the length is a multiple of four, padding appears only at the
// end, no white space, and the unused bits of the last group are zero. Anything else is nullopt,
// so a value that was altered in the file never decodes to something close to the original.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Overwrites secret bytes in a way the compiler may not drop as a dead store.
void secure_wipe(void* data, std::size_t size);

class AesGcm {
 public:
  using Key = std::array<std::uint8_t, kKeySize>;
  using Nonce = std::array<std::uint8_t, kNonceSize>;

  explicit AesGcm(const Key& key);
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // nonce, ciphertext and tag, in that order; no associated data.
  Result<std::vector<std::uint8_t>> seal(const Nonce& nonce, std::string_view plaintext) const;

  // Reverses seal. Fails on fewer than nonce + tag bytes, a wrong key or altered data.
  Result<std::string> open(std::span<const std::uint8_t> sealed) const;

 private:
  Key key_;
};

}  // namespace selka::auth_crypto
