// The Windows build's cipher, wipe and random source for the auth storage, on BCrypt: AES-256-GCM
// as in auth_storage/crypto.hpp, and the system's preferred random generator.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "auth_storage/crypto.hpp"
#include "auth_storage/random_source.hpp"
#include "platform/windows/win32.hpp"

namespace selka {

namespace auth_crypto {

namespace {

using platform::windows::ntstatus_error;

bool succeeded(NTSTATUS status) { return status >= 0; }

// BCryptDecrypt's answer to a wrong key or altered data; MinGW's headers do not name it.
constexpr auto kStatusAuthTagMismatch = static_cast<NTSTATUS>(0xC000A002);

struct AlgorithmCloser {
  void operator()(BCRYPT_ALG_HANDLE algorithm) const {
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};
using unique_algorithm = std::unique_ptr<void, AlgorithmCloser>;

struct KeyDestroyer {
  void operator()(BCRYPT_KEY_HANDLE key) const { ::BCryptDestroyKey(key); }
};
using unique_key = std::unique_ptr<void, KeyDestroyer>;

// A GCM key object for `key`; its algorithm provider must outlive it.
struct GcmKey {
  unique_algorithm algorithm;
  unique_key key;
};

Result<GcmKey> make_gcm_key(const AesGcm::Key& key) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, nullptr, 0);
  if (!succeeded(status)) {
    return std::unexpected(ntstatus_error("BCryptOpenAlgorithmProvider(AES)", status));
  }
  GcmKey out{unique_algorithm(algorithm), nullptr};
  status =
      ::BCryptSetProperty(algorithm, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                          sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  if (!succeeded(status)) {
    return std::unexpected(ntstatus_error("BCryptSetProperty(BCRYPT_CHAIN_MODE_GCM)", status));
  }
  BCRYPT_KEY_HANDLE handle = nullptr;
  // BCrypt copies the key bytes into a key object it allocates itself.
  status =
      ::BCryptGenerateSymmetricKey(algorithm, &handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                   static_cast<ULONG>(key.size()), 0);
  if (!succeeded(status)) {
    return std::unexpected(ntstatus_error("BCryptGenerateSymmetricKey", status));
  }
  out.key.reset(handle);
  return out;
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcm_info(const std::uint8_t* nonce, std::uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = const_cast<PUCHAR>(nonce);
  info.cbNonce = static_cast<ULONG>(kNonceSize);
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kTagSize);
  return info;
}

// BCrypt takes ULONG sizes; the cipher refuses anything larger, as the OpenSSL one refuses more
// than INT_MAX.
constexpr std::size_t kMaxText = static_cast<std::size_t>(INT_MAX) - kTagSize;

}  // namespace

void secure_wipe(void* data, std::size_t size) { ::SecureZeroMemory(data, size); }

AesGcm::AesGcm(const Key& key) : key_(key) {}

AesGcm::~AesGcm() { secure_wipe(key_.data(), key_.size()); }

Result<std::vector<std::uint8_t>> AesGcm::seal(const Nonce& nonce,
                                               std::string_view plaintext) const {
  if (plaintext.size() > kMaxText) return fail("encryption failed: text too large");
  auto key = make_gcm_key(key_);
  if (!key) return fail("encryption failed: " + key.error().message);
  std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::uint8_t* tag = out.data() + kNonceSize + plaintext.size();
  auto info = gcm_info(out.data(), tag);
  ULONG written = 0;
  const NTSTATUS status =
      ::BCryptEncrypt(key->key.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(plaintext.data())),
                      static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                      out.data() + kNonceSize, static_cast<ULONG>(plaintext.size()), &written, 0);
  if (!succeeded(status) || written != plaintext.size()) {
    return fail("encryption failed: " + ntstatus_error("BCryptEncrypt", status).message);
  }
  return out;
}

Result<std::string> AesGcm::open(std::span<const std::uint8_t> sealed) const {
  if (sealed.size() < kNonceSize + kTagSize) return fail("sealed value too short");
  const std::size_t text_size = sealed.size() - kNonceSize - kTagSize;
  if (text_size > kMaxText) return fail("sealed value too large");
  auto key = make_gcm_key(key_);
  if (!key) return fail("decryption failed: " + key.error().message);
  // BCrypt reads the expected tag through a non-const pointer but does not modify it.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + kNonceSize + text_size);
  auto info = gcm_info(sealed.data(), tag);
  std::string plain(text_size, '\0');
  ULONG written = 0;
  const NTSTATUS status = ::BCryptDecrypt(
      key->key.get(), const_cast<PUCHAR>(sealed.data() + kNonceSize), static_cast<ULONG>(text_size),
      &info, nullptr, 0, reinterpret_cast<PUCHAR>(plain.data()), static_cast<ULONG>(text_size),
      &written, 0);
  if (status == kStatusAuthTagMismatch) {
    secure_wipe(plain.data(), plain.size());
    return fail("decryption failed: authentication tag mismatch");
  }
  if (!succeeded(status) || written != text_size) {
    secure_wipe(plain.data(), plain.size());
    return fail("decryption failed: " + ntstatus_error("BCryptDecrypt", status).message);
  }
  return plain;
}

}  // namespace auth_crypto

Result<void> os_random_bytes(std::span<std::uint8_t> out) {
  // BCryptGenRandom takes a ULONG count; larger requests are filled in pieces.
  std::size_t done = 0;
  while (done < out.size()) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS status =
        ::BCryptGenRandom(nullptr, out.data() + done, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      return fail("secure random generator failed: " +
                  platform::windows::ntstatus_error("BCryptGenRandom", status).message);
    }
    done += piece;
  }
  return {};
}

}  // namespace selka
