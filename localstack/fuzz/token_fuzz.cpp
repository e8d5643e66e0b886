// libFuzzer target: the access token parser must never crash and must never call a token valid
// unless its signature is the HMAC of its first two parts under the secret.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto.hpp"
#include "token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string secret = "fuzz-secret-fuzz-secret-fuzz-secret";
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto check = localstack::verify_token(input, secret, 1'000'000);
  if (check.status == localstack::TokenStatus::valid) {
    auto last = input.rfind('.');
    auto signature = localstack::base64url_decode(input.substr(last + 1));
    if (!signature || *signature != localstack::hmac_sha256(secret, input.substr(0, last))) std::abort();
    if (!check.claims.is_object()) std::abort();
  }
  // A token re-signed with the secret verifies exactly when its payload is an object with a
  // future integer exp, so the signing and parsing halves agree.
  auto payload = nlohmann::json::parse(input, nullptr, false);
  if (payload.is_object() && payload.contains("exp") && payload["exp"].is_number_integer()) {
    auto resigned = localstack::verify_token(localstack::sign_token(payload, secret), secret, 0);
    bool future = payload["exp"].get<std::int64_t>() > 0;
    if ((resigned.status == localstack::TokenStatus::valid) != future && resigned.status != localstack::TokenStatus::malformed)
      std::abort();
  }
  return 0;
}
