#include "platform/linux/secret_store_libsecret.hpp"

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

}  // namespace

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
  ItemListPtr items(secret_service_search_sync(
      secrets.get(), schema(), attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                     SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &raw));
  error.reset(raw);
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

}  // namespace selka::platform
