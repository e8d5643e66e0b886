#include "updater/signature_primitives.hpp"

#include <sodium.h>

namespace selka::updater {

namespace {

// sodium_init is safe to call from several threads and more than once; below zero means the
// library cannot be used at all.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
  static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == sizeof(PublicKey::key));
  if (!sodium_ready()) return false;
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             key.key.data()) == 0;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  if (!sodium_ready() || crypto_generichash_blake2b(out.data(), out.size(), data.data(),
                                                    data.size(), nullptr, 0) != 0) {
    return fail("cannot compute the package's BLAKE2b-512 hash");
  }
  return out;
}

}  // namespace selka::updater
