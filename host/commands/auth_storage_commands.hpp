#pragma once
// Host commands of the auth storage: the page's storage adapter for the auth client.

namespace selka {

class CommandRegistry;
class AuthStorage;
class PendingAuthStorage;

// Registers auth_storage_get, auth_storage_set and auth_storage_remove. `storage` must outlive
// the registry's use of these commands.
void register_auth_storage_commands(CommandRegistry& registry, AuthStorage& storage);
// The same for a store whose key may still be being looked up: each command answers once the
// store exists, in the order the commands came.
void register_auth_storage_commands(CommandRegistry& registry, PendingAuthStorage& storage);

}  // namespace selka
