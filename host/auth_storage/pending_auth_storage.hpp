#pragma once
// The auth storage while its key is still being looked up. Looking the key up may wait for the
// user to unlock the keyring, and the app must keep running meanwhile: commands that arrive
// before the store exists are queued and run, in the order they came, once it does.
// Used from one thread (the main thread); jobs run on that thread.

#include <deque>
#include <functional>
#include <memory>

namespace selka {

class AuthStorage;

class PendingAuthStorage {
 public:
  PendingAuthStorage();
  ~PendingAuthStorage();
  PendingAuthStorage(const PendingAuthStorage&) = delete;
  PendingAuthStorage& operator=(const PendingAuthStorage&) = delete;

  // Runs `job` now when the store exists, else once it does.
  void when_ready(std::function<void(AuthStorage&)> job);
  // Hands the store over and runs the queued jobs. Called once.
  void open(std::unique_ptr<AuthStorage> storage);

  // The store, or nullptr while the key is still being looked up.
  AuthStorage* get() const { return storage_.get(); }

 private:
  std::unique_ptr<AuthStorage> storage_;
  std::deque<std::function<void(AuthStorage&)>> waiting_;
};

}  // namespace selka
