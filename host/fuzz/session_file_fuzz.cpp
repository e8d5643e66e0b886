// libFuzzer target: the session file. The input is the file's text: parsing must never crash,
// what parses must write out and read back as the same entries, and each encrypted value must
// decode only from canonical base64 and never open under a key it was not sealed with. The
// input is also sealed as a value and must come back unchanged through the whole framing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth_storage/auth_storage.hpp"
#include "auth_storage/crypto.hpp"

namespace {

using selka::auth_crypto::AesGcm;

const AesGcm& cipher() {
  static const AesGcm c(AesGcm::Key{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                    23, 24, 25, 26, 27, 28, 29, 30, 31, 32});
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace crypto = selka::auth_crypto;

  if (auto entries = selka::parse_session_file(text)) {
    const std::string written = selka::serialize_session_file(*entries, {});
    auto reread = selka::parse_session_file(written);
    if (!reread || *reread != *entries) std::abort();
    for (const auto& [key, stored] : *entries) {
      if (!stored.encrypted) continue;
      auto sealed = crypto::base64_decode(stored.value);
      if (!sealed) continue;
      if (crypto::base64_encode(*sealed) != stored.value) std::abort();
      // Nothing here was sealed under this key, and a forged tag must not pass.
      if (cipher().open(*sealed)) std::abort();
    }
  }

  // The framing of one value: seal, base64, file, parse, decode, open.
  AesGcm::Nonce nonce{};
  for (std::size_t i = 0; i < nonce.size() && i < size; ++i) nonce[i] = data[i];
  auto sealed = cipher().seal(nonce, text);
  if (!sealed || sealed->size() != crypto::kNonceSize + size + crypto::kTagSize) std::abort();
  const bool utf8 = crypto::is_valid_utf8(text);
  // Only text reaches the file; the store refuses anything else before sealing.
  const std::string file = selka::serialize_session_file(
      {{"sb-fuzz", selka::StoredValue{true, crypto::base64_encode(*sealed)}},
       {"sb-plain", selka::StoredValue{false, utf8 ? std::string(text) : std::string()}}},
      {});
  auto back = selka::parse_session_file(file);
  if (!back || back->size() != 2) std::abort();
  auto decoded = crypto::base64_decode(back->at("sb-fuzz").value);
  if (!decoded || *decoded != *sealed) std::abort();
  auto opened = cipher().open(*decoded);
  if (!opened || *opened != text) std::abort();
  if (utf8 && back->at("sb-plain").value != text) std::abort();
  // One flipped bit anywhere in the sealed bytes must make it unreadable.
  if (size > 0) {
    (*decoded)[data[0] % decoded->size()] ^= static_cast<std::uint8_t>(1u << (data[size - 1] % 8));
    if (cipher().open(*decoded)) std::abort();
  }
  return 0;
}
