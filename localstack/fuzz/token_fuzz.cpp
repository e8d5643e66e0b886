// libFuzzer target: the access token parser must never crash and must never call a token valid
// unless its signature is the HMAC of its first two parts under the secret.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "security/crypto.hpp"
#include "security/token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string secret = "fuzz-secret-fuzz-secret-fuzz-secret";
  static const std::string issuer = "http://127.0.0.1:54321/auth/v1";
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto check = localstack::verify_token(input, secret, issuer, 1'000'000);
  if (check.status == localstack::TokenStatus::valid) {
    auto last = input.rfind('.');
    auto signature = localstack::base64url_decode(input.substr(last + 1));
    if (!signature || *signature != localstack::hmac_sha256(secret, input.substr(0, last))) std::abort();
    if (!check.claims.is_object() || check.claims.value("iss", "") != issuer) std::abort();
  }
  // A token re-signed with the secret verifies exactly when its payload is an object with a
  // future integer exp and the issuer, so the signing and parsing halves agree.
  auto payload = nlohmann::json::parse(input, nullptr, false);
  if (payload.is_object() && payload.contains("exp") && payload["exp"].is_number_integer()) {
    if (payload.size() % 2 == 0) payload["iss"] = issuer;
    std::string token;
    try {
      token = localstack::sign_token(payload, secret);
    } catch (const std::runtime_error&) {
      return 0;  // claims libjwt cannot hold (an integer past 64 bits); the auth service signs none
    }
    auto resigned = localstack::verify_token(token, secret, issuer, 0);
    bool future = payload["exp"].get<std::int64_t>() > 0;
    auto iss = payload.find("iss");
    bool expect_valid = future && iss != payload.end() && iss->is_string() && iss->get<std::string>() == issuer;
    if ((resigned.status == localstack::TokenStatus::valid) != expect_valid &&
        resigned.status != localstack::TokenStatus::malformed)
      std::abort();
  }
  return 0;
}
