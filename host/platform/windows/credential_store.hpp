#pragma once
// The secret store on the Windows Credential Manager: one generic credential per service, whose
// target name is the service and whose user name is the user, kept for this user on this
// machine (it does not roam with the profile).

#include <windows.h>

#include "platform/secret_store.hpp"

namespace selka::platform::windows {

class CredentialStore final : public SecretStore {
 public:
  SecretReadResult read(std::string_view service, std::string_view user) override;
  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override;
};

// How a failed Credential Manager call is reported: ERROR_NOT_FOUND means the store answered and
// holds no such credential; every other code means it could not be asked.
SecretError credential_error(std::string_view call, DWORD code);

}  // namespace selka::platform::windows
