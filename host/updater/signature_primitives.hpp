#pragma once
// The two primitives the minisign check needs, with one implementation per build: OpenSSL on
// Linux (signature_primitives_openssl.cpp), libsodium on Windows
// (signature_primitives_sodium.cpp), where no system library offers Ed25519 or BLAKE2b.

#include <array>
#include <cstdint>
#include <span>

#include "core/result.hpp"
#include "updater/minisign.hpp"

namespace selka::updater {

// True only when `signature` is a valid Ed25519 signature by `key` over `message`.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// The unkeyed BLAKE2b-512 hash of `data`.
Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data);

}  // namespace selka::updater
