/*
 * Connects the page's auth storage commands to an AuthStorage. One table pairs each command name
 * with a handler that checks the arguments, calls the store and turns the outcome into json or an
 * error. Registration wraps these handlers in two ways: called directly on an existing store, or
 * passed to PendingAuthStorage to run once the store is there.
 */
#include "commands/auth_storage_commands.hpp"

#include "auth_storage/auth_storage.hpp"
#include "auth_storage/pending_auth_storage.hpp"
#include "commands/auth_storage_commands.hpp"
#include "commands/host_commands.hpp"

namespace selka {

namespace {

Result<json> get_entry(AuthStorage& storage, const json& args) {
  auto key = arg_string(args, "key", "auth_storage_get");
  if (!key) return std::unexpected(key.error());
  auto value = storage.get(*key);
  if (!value) return std::unexpected(value.error());
  // The outer result tells failure, the inner optional tells presence. A missing entry is a
  // success with null, while a stored empty text answers "".
  return *value ? json(**value) : json(nullptr);
}

// The key is checked first, so when both arguments are bad the error names the key. The store is
// not touched until both have been read.
Result<json> set_entry(AuthStorage& storage, const json& args) {
  auto key = arg_string(args, "key", "auth_storage_set");
  if (!key) return std::unexpected(key.error());
  auto value = arg_string(args, "value", "auth_storage_set");
  if (!value) return std::unexpected(value.error());
  if (auto done = storage.set(*key, *value); !done) return std::unexpected(done.error());
  return json(nullptr);
}

Result<json> remove_entry(AuthStorage& storage, const json& args) {
  auto key = arg_string(args, "key", "auth_storage_remove");
  if (!key) return std::unexpected(key.error());
  if (auto done = storage.remove(*key); !done) return std::unexpected(done.error());
  return json(nullptr);
}

using Handler = Result<json> (*)(AuthStorage&, const json&);
// Both registration paths loop over this table, so a new row is available in either mode.
constexpr std::pair<const char*, Handler> kCommands[] = {
    {"auth_storage_get", &get_entry},
    {"auth_storage_set", &set_entry},
    {"auth_storage_remove", &remove_entry},
};

}  // namespace

void register_auth_storage_commands(CommandRegistry& registry, AuthStorage& storage) {
  for (const auto& [name, handler] : kCommands) {
    registry.add(name, [&storage, handler](const json& args, const Invocation&) {
      return handler(storage, args);
    });
  }
}

void register_auth_storage_commands(CommandRegistry& registry, PendingAuthStorage& storage) {
  for (const auto& [name, handler] : kCommands) {
    registry.add_async(
        name, [&storage, handler](const json& args, const Invocation&, Responder respond) {
          // The callback may run after this handler has returned, so it holds its own copy of the
          // arguments and owns the responder.
          storage.when_ready([args, handler, respond = std::move(respond)](AuthStorage& ready) {
            respond(handler(ready, args));
          });
        });
  }
}

void register_auth_storage_commands(CommandRegistry& registry, const HostServices& services) {
  // The pending store wins when both are set. With neither, the commands are not registered at
  // all.
  if (services.pending_auth_storage != nullptr) {
    register_auth_storage_commands(registry, *services.pending_auth_storage);
  } else if (services.auth_storage != nullptr) {
    register_auth_storage_commands(registry, *services.auth_storage);
  }
}

}  // namespace selka
