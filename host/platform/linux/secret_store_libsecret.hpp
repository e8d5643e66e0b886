#pragma once
// The Secret Service (GNOME Keyring, KeePassXC, KWallet's bridge...) as the platform's secret
// store, through libsecret's synchronous API. It is meant for a few calls at start-up: each call
// blocks, and may wait for the user to answer an unlock prompt.

#include "platform/secret_store.hpp"

namespace selka::platform {

class LibsecretSecretStore final : public SecretStore {
 public:
  // Items carry the attributes "service" and "user"; nothing else identifies them.
  SecretReadResult read(std::string_view service, std::string_view user) override;

  // Stores into the default collection, replacing an item with the same attributes there.
  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override;
};

}  // namespace selka::platform
