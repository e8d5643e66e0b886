#include "auth_storage/pending_auth_storage.hpp"

#include "auth_storage/auth_storage.hpp"

namespace selka {

PendingAuthStorage::PendingAuthStorage() = default;
PendingAuthStorage::~PendingAuthStorage() = default;

void PendingAuthStorage::when_ready(std::function<void(AuthStorage&)> job) {
  if (storage_) {
    job(*storage_);
  } else {
    waiting_.push_back(std::move(job));
  }
}

void PendingAuthStorage::open(std::unique_ptr<AuthStorage> storage) {
  // Until the queue is empty, a job that arrives meanwhile joins its end rather than run at
  // once, so it never overtakes an older one.
  while (!waiting_.empty()) {
    auto job = std::move(waiting_.front());
    waiting_.pop_front();
    job(*storage);
  }
  storage_ = std::move(storage);
}

}  // namespace selka
