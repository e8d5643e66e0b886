#include "platform/linux/secrets/secret_store_libsecret.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace selka::platform {

namespace {

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GHashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct GObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct ItemListDeleter {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct SecretValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableDeleter>;
using ServicePtr = std::unique_ptr<SecretService, GObjectDeleter>;
using ItemListPtr = std::unique_ptr<GList, ItemListDeleter>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;

// Items are matched on "service" and "user" alone, like a generic credential; the schema name is
// not stored, so an item written by another tool with the same two attributes is the same item.
const SecretSchema* schema() {
  static const SecretSchema instance = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &instance;
}

AttributesPtr attributes(const std::string& service, const std::string& user) {
  return AttributesPtr(
      secret_attributes_build(schema(), "service", service.c_str(), "user", user.c_str(), nullptr));
}

std::string message_of(const ErrorPtr& error, std::string_view fallback) {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

SecretError unavailable(std::string message) {
  return SecretError{SecretError::Kind::unavailable, std::move(message)};
}

ServicePtr connect(ErrorPtr& error) {
  GError* raw = nullptr;
  // A missing session bus, or a bus where nobody provides org.freedesktop.secrets, fails here.
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  error.reset(raw);
  return service;
}

SecretReadResult found_secret(const ErrorPtr& error, ItemListPtr items);

constexpr auto kSearchFlags = static_cast<SecretSearchFlags>(
    SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);

}  // namespace

LibsecretSecretStore::LibsecretSecretStore() : cancellable_(g_cancellable_new()) {}

LibsecretSecretStore::~LibsecretSecretStore() {
  g_cancellable_cancel(static_cast<GCancellable*>(cancellable_));
  g_object_unref(cancellable_);
}

SecretReadResult LibsecretSecretStore::read(std::string_view service, std::string_view user) {
  ErrorPtr error;
  ServicePtr secrets = connect(error);
  if (!secrets) {
    return std::unexpected(unavailable(
        fmt::format("Secret Service unavailable: {}", message_of(error, "could not connect"))));
  }
  const auto attrs = attributes(std::string(service), std::string(user));
  // The search sees items in locked collections too, so a locked keyring is never mistaken
  // for a missing item. SECRET_SEARCH_UNLOCK asks the service to unlock them, which may show
  // the desktop's unlock prompt.
  GError* raw = nullptr;
  ItemListPtr items(secret_service_search_sync(secrets.get(), schema(), attrs.get(), kSearchFlags,
                                               nullptr, &raw));
  error.reset(raw);
  return found_secret(error, std::move(items));
}

namespace {

// The answer of a search for the key: its text, "not found", or why it cannot be had.
SecretReadResult found_secret(const ErrorPtr& error, ItemListPtr items) {
  if (error) {
    return std::unexpected(unavailable(
        fmt::format("Secret Service search failed: {}", message_of(error, "unknown error"))));
  }
  if (!items) {
    return std::unexpected(SecretError{SecretError::Kind::not_found, "no such item"});
  }
  bool locked = false;
  for (GList* node = items.get(); node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) continue;
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::string(data, length);
  }
  return std::unexpected(unavailable(locked ? "the keyring holding the key is locked"
                                            : "the Secret Service did not hand out the key"));
}

}  // namespace

Result<void> LibsecretSecretStore::write(std::string_view service, std::string_view user,
                                         std::string_view secret) {
  ErrorPtr error;
  ServicePtr secrets = connect(error);
  if (!secrets) {
    return fail(
        fmt::format("Secret Service unavailable: {}", message_of(error, "could not connect")));
  }
  const std::string service_text(service);
  const std::string user_text(user);
  const auto attrs = attributes(service_text, user_text);
  const std::string label = fmt::format("{} ({})", service_text, user_text);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  const gboolean stored =
      secret_service_store_sync(secrets.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value.get(), nullptr, &raw);
  error.reset(raw);
  if (!stored) {
    return fail(fmt::format("Secret Service refused to store the secret: {}",
                            message_of(error, "unknown error")));
  }
  return {};
}

// The asynchronous calls chain libsecret's callbacks: connect, then search or store. Each step
// keeps its job alive through the callback's user data; a cancelled step (the store is gone)
// drops the job without answering.
namespace {

using CancellablePtr = std::unique_ptr<GCancellable, GObjectDeleter>;

CancellablePtr hold(void* cancellable) {
  return CancellablePtr(G_CANCELLABLE(g_object_ref(cancellable)));
}

// True once the store is gone, even when the step itself finished first.
bool cancelled(const CancellablePtr& cancellable) {
  return g_cancellable_is_cancelled(cancellable.get()) != FALSE;
}

struct ReadJob {
  std::string service;
  std::string user;
  std::function<void(SecretReadResult)> done;
  CancellablePtr cancellable;
  ServicePtr secrets;
};

struct WriteJob {
  std::string service;
  std::string user;
  std::string secret;
  std::function<void(Result<void>)> done;
  CancellablePtr cancellable;
  ServicePtr secrets;
  ~WriteJob() {
    // The key is a secret: wipe our copy.
    std::fill(secret.begin(), secret.end(), '\0');
  }
};

void on_searched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadJob> job(static_cast<ReadJob*>(data));
  GError* raw = nullptr;
  ItemListPtr items(secret_service_search_finish(SECRET_SERVICE(source), result, &raw));
  ErrorPtr error(raw);
  if (cancelled(job->cancellable)) return;
  job->done(found_secret(error, std::move(items)));
}

void on_connected_for_read(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadJob> job(static_cast<ReadJob*>(data));
  GError* raw = nullptr;
  job->secrets.reset(secret_service_get_finish(result, &raw));
  ErrorPtr error(raw);
  if (cancelled(job->cancellable)) return;
  if (!job->secrets) {
    job->done(std::unexpected(unavailable(
        fmt::format("Secret Service unavailable: {}", message_of(error, "could not connect")))));
    return;
  }
  const auto attrs = attributes(job->service, job->user);
  auto* secrets = job->secrets.get();
  GCancellable* cancellable = job->cancellable.get();
  secret_service_search(secrets, schema(), attrs.get(), kSearchFlags, cancellable, on_searched,
                        job.release());
}

void on_stored(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WriteJob> job(static_cast<WriteJob*>(data));
  GError* raw = nullptr;
  const gboolean stored = secret_service_store_finish(SECRET_SERVICE(source), result, &raw);
  ErrorPtr error(raw);
  if (cancelled(job->cancellable)) return;
  if (!stored) {
    job->done(fail(fmt::format("Secret Service refused to store the secret: {}",
                               message_of(error, "unknown error"))));
    return;
  }
  job->done({});
}

void on_connected_for_write(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WriteJob> job(static_cast<WriteJob*>(data));
  GError* raw = nullptr;
  job->secrets.reset(secret_service_get_finish(result, &raw));
  ErrorPtr error(raw);
  if (cancelled(job->cancellable)) return;
  if (!job->secrets) {
    job->done(fail(
        fmt::format("Secret Service unavailable: {}", message_of(error, "could not connect"))));
    return;
  }
  const auto attrs = attributes(job->service, job->user);
  const std::string label = fmt::format("{} ({})", job->service, job->user);
  ValuePtr value(
      secret_value_new(job->secret.data(), static_cast<gssize>(job->secret.size()), "text/plain"));
  auto* secrets = job->secrets.get();
  GCancellable* cancellable = job->cancellable.get();
  secret_service_store(secrets, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                       value.get(), cancellable, on_stored, job.release());
}

}  // namespace

void LibsecretSecretStore::read_async(std::string_view service, std::string_view user,
                                      std::function<void(SecretReadResult)> done) {
  auto* job = new ReadJob{std::string(service), std::string(user), std::move(done),
                          hold(cancellable_), nullptr};
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, job->cancellable.get(), on_connected_for_read,
                     job);
}

void LibsecretSecretStore::write_async(std::string_view service, std::string_view user,
                                       std::string_view secret,
                                       std::function<void(Result<void>)> done) {
  auto* job = new WriteJob{std::string(service), std::string(user),  std::string(secret),
                           std::move(done),      hold(cancellable_), nullptr};
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, job->cancellable.get(), on_connected_for_write,
                     job);
}

}  // namespace selka::platform
