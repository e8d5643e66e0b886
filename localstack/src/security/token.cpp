#include "security/token.hpp"

#include <jwt.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "security/crypto.hpp"

namespace localstack {

namespace {

struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

// libjwt hands out strings allocated with malloc.
struct MallocFree {
  void operator()(char* text) const { std::free(text); }
};
using MallocString = std::unique_ptr<char, MallocFree>;

const unsigned char* key_bytes(std::string_view secret) { return reinterpret_cast<const unsigned char*>(secret.data()); }

// The header must name HS256 before libjwt sees the token: libjwt checks a signature with the
// algorithm the header names, and the token must not choose how it is checked.
bool header_names_hs256(std::string_view token) {
  auto header_text = base64url_decode(token.substr(0, token.find('.')));
  if (!header_text) return false;
  auto header = nlohmann::json::parse(*header_text, nullptr, false);
  return header.is_object() && header.contains("alg") && header["alg"] == "HS256";
}

}  // namespace

std::string sign_token(const nlohmann::json& claims, std::string_view secret) {
  jwt_t* raw = nullptr;
  if (jwt_new(&raw) != 0) throw std::runtime_error("jwt_new failed");
  JwtPtr jwt(raw);
  if (jwt_add_grants_json(jwt.get(), claims.dump().c_str()) != 0) throw std::runtime_error("token claims were refused");
  if (jwt_set_alg(jwt.get(), JWT_ALG_HS256, key_bytes(secret), static_cast<int>(secret.size())) != 0)
    throw std::runtime_error("token signing key was refused");
  MallocString token(jwt_encode_str(jwt.get()));
  if (!token) throw std::runtime_error("token could not be signed");
  return token.get();
}

TokenCheck verify_token(std::string_view token, std::string_view secret, std::string_view issuer, std::int64_t now) {
  TokenCheck result;
  // libjwt reads a C string: a NUL inside would let it check a prefix of what was sent.
  if (token.empty() || token.size() > 8192 || token.find('\0') != std::string_view::npos) return result;
  if (std::count(token.begin(), token.end(), '.') != 2) return result;
  if (!header_names_hs256(token)) return result;

  std::string text(token);
  jwt_t* raw = nullptr;
  int failed = jwt_decode(&raw, text.c_str(), key_bytes(secret), static_cast<int>(secret.size()));
  JwtPtr jwt(raw);
  if (failed != 0 || !jwt) {
    // A token that parses without the key but not with it carries a wrong signature.
    jwt_t* unchecked = nullptr;
    bool parses = jwt_decode(&unchecked, text.c_str(), nullptr, 0) == 0;
    JwtPtr owned(unchecked);
    if (parses) result.status = TokenStatus::bad_signature;
    return result;
  }
  if (jwt_get_alg(jwt.get()) != JWT_ALG_HS256) return result;

  MallocString grants(jwt_get_grants_json(jwt.get(), nullptr));
  if (!grants) return result;
  auto payload = nlohmann::json::parse(grants.get(), nullptr, false);
  if (!payload.is_object()) return result;
  auto exp = payload.find("exp");
  if (exp == payload.end() || !exp->is_number_integer()) return result;
  if (exp->get<std::int64_t>() <= now) {
    result.status = TokenStatus::expired;
    return result;
  }
  auto iss = payload.find("iss");
  if (iss == payload.end() || !iss->is_string() || iss->get<std::string>() != issuer) {
    result.status = TokenStatus::wrong_issuer;
    return result;
  }
  result.status = TokenStatus::valid;
  result.claims = std::move(payload);
  return result;
}

}  // namespace localstack
