#include "token.hpp"

#include "crypto.hpp"

namespace localstack {

std::string sign_token(const nlohmann::json& claims, std::string_view secret) {
  static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  std::string signing_input = header + "." + base64url_encode(claims.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

TokenCheck verify_token(std::string_view token, std::string_view secret, std::int64_t now) {
  TokenCheck result;
  if (token.empty() || token.size() > 8192) return result;
  auto first = token.find('.');
  if (first == std::string_view::npos) return result;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return result;

  auto header_text = base64url_decode(token.substr(0, first));
  auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  auto signature = base64url_decode(token.substr(second + 1));
  if (!header_text || !payload_text || !signature) return result;

  auto header = nlohmann::json::parse(*header_text, nullptr, false);
  // Only HS256 is accepted; "none" or any other algorithm named by the token is refused before
  // the signature is computed, so the token cannot choose how it is checked.
  if (!header.is_object() || !header.contains("alg") || header["alg"] != "HS256") return result;

  std::string expected = hmac_sha256(secret, token.substr(0, second));
  if (!constant_time_equal(expected, *signature)) {
    result.status = TokenStatus::bad_signature;
    return result;
  }

  auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
  if (!payload.is_object()) return result;
  auto exp = payload.find("exp");
  if (exp == payload.end() || !exp->is_number_integer()) return result;
  if (exp->get<std::int64_t>() <= now) {
    result.status = TokenStatus::expired;
    return result;
  }
  result.status = TokenStatus::valid;
  result.claims = std::move(payload);
  return result;
}

}  // namespace localstack
