#pragma once
// The Secret Service (GNOME Keyring, KeePassXC, KWallet's bridge...) as the platform's secret
// store, through libsecret. Any call may wait for the user to answer an unlock prompt: the
// blocking calls hold their thread that long, the asynchronous ones answer on the calling
// thread's GLib main context when the prompt is done, so the app's main loop keeps running.

#include "platform/secret_store.hpp"

namespace selka::platform {

class LibsecretSecretStore final : public SecretStore {
 public:
  LibsecretSecretStore();
  // Cancels what is still waiting; its callbacks are then never called.
  ~LibsecretSecretStore() override;
  LibsecretSecretStore(const LibsecretSecretStore&) = delete;
  LibsecretSecretStore& operator=(const LibsecretSecretStore&) = delete;

  // Items carry the attributes "service" and "user"; nothing else identifies them.
  SecretReadResult read(std::string_view service, std::string_view user) override;

  // Stores into the default collection, replacing an item with the same attributes there.
  Result<void> write(std::string_view service, std::string_view user,
                     std::string_view secret) override;

  void read_async(std::string_view service, std::string_view user,
                  std::function<void(SecretReadResult)> done) override;
  void write_async(std::string_view service, std::string_view user, std::string_view secret,
                   std::function<void(Result<void>)> done) override;

 private:
  // A GCancellable, kept opaque so that users of this header need no GLib.
  void* cancellable_;
};

}  // namespace selka::platform
