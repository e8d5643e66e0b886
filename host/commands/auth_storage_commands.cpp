// The auth storage group: the page's storage adapter for the auth client.

#include "auth_storage/auth_storage.hpp"
#include "commands/host_commands.hpp"

namespace selka {

void register_auth_storage_commands(CommandRegistry& registry, const HostServices& services) {
  AuthStorage& storage = *services.auth_storage;
  registry.add("auth_storage_get", [&storage](const json& args, const Invocation&) -> Result<json> {
    auto key = arg_string(args, "key", "auth_storage_get");
    if (!key) return std::unexpected(key.error());
    auto value = storage.get(*key);
    if (!value) return std::unexpected(value.error());
    return *value ? json(**value) : json(nullptr);
  });

  registry.add("auth_storage_set", [&storage](const json& args, const Invocation&) -> Result<json> {
    auto key = arg_string(args, "key", "auth_storage_set");
    if (!key) return std::unexpected(key.error());
    auto value = arg_string(args, "value", "auth_storage_set");
    if (!value) return std::unexpected(value.error());
    if (auto done = storage.set(*key, *value); !done) return std::unexpected(done.error());
    return json(nullptr);
  });

  registry.add("auth_storage_remove",
               [&storage](const json& args, const Invocation&) -> Result<json> {
                 auto key = arg_string(args, "key", "auth_storage_remove");
                 if (!key) return std::unexpected(key.error());
                 if (auto done = storage.remove(*key); !done) return std::unexpected(done.error());
                 return json(nullptr);
               });
}

}  // namespace selka
