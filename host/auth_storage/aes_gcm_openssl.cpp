// AES-256-GCM and wiping through OpenSSL: the Linux build's implementation of the cipher in
// crypto.hpp (the Windows build's uses BCrypt, in platform/windows/).
#include "auth_storage/crypto.hpp"

#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace selka::auth_crypto {

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

}  // namespace

void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

AesGcm::AesGcm(const Key& key) : key_(key) {}

AesGcm::~AesGcm() { secure_wipe(key_.data(), key_.size()); }

Result<std::vector<std::uint8_t>> AesGcm::seal(const Nonce& nonce,
                                               std::string_view plaintext) const {
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kTagSize) {
    return fail("encryption failed: text too large");
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("encryption failed: out of memory");
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    return fail("encryption failed");
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    return fail("encryption failed");
  }
  return out;
}

Result<std::string> AesGcm::open(std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kNonceSize + kTagSize) return fail("sealed value too short");
  const std::size_t text_size = sealed.size() - kNonceSize - kTagSize;
  if (text_size > static_cast<std::size_t>(INT_MAX)) return fail("sealed value too large");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail("decryption failed: out of memory");
  std::string plain(text_size, '\0');
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        sealed.data() + kNonceSize, static_cast<int>(text_size)) != 1) {
    return fail("decryption failed");
  }
  // OpenSSL reads the expected tag through a non-const pointer but does not modify it.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + kNonceSize + text_size);
  int tail = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) !=
          1) {
    return fail("decryption failed: authentication tag mismatch");
  }
  return plain;
}

}  // namespace selka::auth_crypto
