#pragma once
// HS256 JSON Web Tokens: the access tokens the auth service issues and every backend request
// carries. The parser accepts exactly one shape (three base64url parts, header alg HS256) and
// checks the signature before it looks at any claim.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace localstack {

enum class TokenStatus { valid, malformed, bad_signature, expired };

struct TokenCheck {
  TokenStatus status = TokenStatus::malformed;
  nlohmann::json claims;  // the payload object, only when status is valid
};

std::string sign_token(const nlohmann::json& claims, std::string_view secret);

// Verifies signature and expiry (`exp` must be an integer later than `now`). Tokens longer than
// 8 KiB are malformed: nothing legitimate is that large.
TokenCheck verify_token(std::string_view token, std::string_view secret, std::int64_t now);

}  // namespace localstack
