#include "platform/windows/credential_store.hpp"

#include <wincred.h>

#include <memory>

#include <fmt/format.h>

#include "auth_storage/crypto.hpp"
#include "platform/windows/win32.hpp"

namespace selka::platform::windows {

namespace {

struct CredentialFreer {
  void operator()(CREDENTIALW* credential) const {
    // The blob is the secret itself; it is wiped before the memory goes back to the system.
    if (credential->CredentialBlob != nullptr) {
      auth_crypto::secure_wipe(credential->CredentialBlob, credential->CredentialBlobSize);
    }
    ::CredFree(credential);
  }
};
using unique_credential = std::unique_ptr<CREDENTIALW, CredentialFreer>;

SecretError conversion_error(const Error& error) {
  return SecretError{SecretError::Kind::unavailable, error.message};
}

}  // namespace

SecretError credential_error(std::string_view call, DWORD code) {
  const auto kind =
      code == ERROR_NOT_FOUND ? SecretError::Kind::not_found : SecretError::Kind::unavailable;
  return SecretError{kind, win32_error(call, code).message};
}

SecretReadResult CredentialStore::read(std::string_view service, std::string_view user) {
  auto target = to_wide(service);
  if (!target) return std::unexpected(conversion_error(target.error()));
  CREDENTIALW* raw = nullptr;
  if (!::CredReadW(target->c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    return std::unexpected(credential_error("CredReadW", ::GetLastError()));
  }
  const unique_credential credential(raw);
  // A credential under this target that belongs to another user name is not ours to read or
  // replace; reporting it as missing would have the caller write over it.
  const std::wstring_view stored_user =
      credential->UserName != nullptr ? std::wstring_view(credential->UserName) : L"";
  auto wanted_user = to_wide(user);
  if (!wanted_user) return std::unexpected(conversion_error(wanted_user.error()));
  if (stored_user != *wanted_user) {
    return std::unexpected(
        SecretError{SecretError::Kind::unavailable,
                    fmt::format("the credential {} belongs to another user name", service)});
  }
  return std::string(reinterpret_cast<const char*>(credential->CredentialBlob),
                     credential->CredentialBlobSize);
}

Result<void> CredentialStore::write(std::string_view service, std::string_view user,
                                    std::string_view secret) {
  auto target = to_wide(service);
  if (!target) return std::unexpected(target.error());
  auto user_name = to_wide(user);
  if (!user_name) return std::unexpected(user_name.error());
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) {
    return fail(fmt::format("the secret for {} is too large for the Credential Manager", service));
  }
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target->data();
  credential.UserName = user_name->data();
  // The blob holds the secret's bytes exactly as given (UTF-8), with no terminator.
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
  credential.CredentialBlobSize = static_cast<DWORD>(secret.size());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&credential, 0)) return std::unexpected(last_error("CredWriteW"));
  return {};
}

}  // namespace selka::platform::windows
