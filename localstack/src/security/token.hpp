#pragma once
// The access tokens the auth service issues and every backend request carries: JSON Web Tokens
// signed with HS256 through libjwt. Verification accepts exactly one algorithm, HS256, whatever
// the token's header names, and checks the signature before it looks at any claim.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace localstack {

enum class TokenStatus { valid, malformed, bad_signature, expired, wrong_issuer };

struct TokenCheck {
  TokenStatus status = TokenStatus::malformed;
  nlohmann::json claims;  // the payload object, only when status is valid
};

std::string sign_token(const nlohmann::json& claims, std::string_view secret);

// Verifies signature, expiry (`exp` must be an integer later than `now`) and issuer (`iss` must
// be `issuer`). Tokens longer than 8 KiB are malformed: nothing legitimate is that large.
TokenCheck verify_token(std::string_view token, std::string_view secret, std::string_view issuer, std::int64_t now);

}  // namespace localstack
