#include "platform/linux/secrets/secret_store_libsecret.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "platform/linux/glib/owned.hpp"

namespace selka::platform {

namespace {

using ErrorPtr = glib::Error;
using AttributesPtr = glib::HashTable;
using ServicePtr = glib::Object<SecretService>;
void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }
using ItemListPtr = glib::Owned<GList, free_item_list>;
using ValuePtr = glib::Owned<SecretValue, secret_value_unref>;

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
  // A missing session bus, or a bus where nobody provides org.freedesktop.secrets, fails here.
  return ServicePtr(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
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
  ItemListPtr items(secret_service_search_sync(secrets.get(), schema(), attrs.get(), kSearchFlags,
                                               nullptr, error.out()));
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
  const gboolean stored =
      secret_service_store_sync(secrets.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                label.c_str(), value.get(), nullptr, error.out());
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

using CancellablePtr = glib::Object<GCancellable>;

CancellablePtr hold(void* cancellable) { return glib::ref(G_CANCELLABLE(cancellable)); }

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
  ErrorPtr error;
  ItemListPtr items(secret_service_search_finish(SECRET_SERVICE(source), result, error.out()));
  if (cancelled(job->cancellable)) return;
  job->done(found_secret(error, std::move(items)));
}

void on_connected_for_read(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadJob> job(static_cast<ReadJob*>(data));
  ErrorPtr error;
  job->secrets.reset(secret_service_get_finish(result, error.out()));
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
  ErrorPtr error;
  const gboolean stored = secret_service_store_finish(SECRET_SERVICE(source), result, error.out());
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
  ErrorPtr error;
  job->secrets.reset(secret_service_get_finish(result, error.out()));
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
  auto* job =
      new ReadJob{std::string(service), std::string(user), std::move(done), hold(cancellable_), {}};
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, job->cancellable.get(), on_connected_for_read,
                     job);
}

void LibsecretSecretStore::write_async(std::string_view service, std::string_view user,
                                       std::string_view secret,
                                       std::function<void(Result<void>)> done) {
  auto* job = new WriteJob{std::string(service), std::string(user),  std::string(secret),
                           std::move(done),      hold(cancellable_), {}};
  secret_service_get(SECRET_SERVICE_OPEN_SESSION, job->cancellable.get(), on_connected_for_write,
                     job);
}

}  // namespace selka::platform
