#pragma once
// Host commands of the auth storage: the page's storage adapter for the auth client.

namespace selka {

class CommandRegistry;
class AuthStorage;

// Registers auth_storage_get, auth_storage_set and auth_storage_remove. `storage` must outlive
// the registry's use of these commands.
void register_auth_storage_commands(CommandRegistry& registry, AuthStorage& storage);

}  // namespace selka
