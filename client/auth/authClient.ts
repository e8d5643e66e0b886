import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import type { RendererConfig } from "../bridge";
import { defineStore } from "../store/store";

/** Asynchronous key-value storage that the auth client writes its session through. */
export interface AuthStorageAdapter {
  getItem(key: string): Promise<string | null>;
  setItem(key: string, value: string): Promise<void>;
  removeItem(key: string): Promise<void>;
}

/**
 * Inside the desktop host the session goes to the host's encrypted storage. The browser's local
 * storage is only a fallback for running the document outside the host.
 */
export function createAuthStorageAdapter(): AuthStorageAdapter {
  const hostStorage = window.pavoChatAuthStorage;
  if (hostStorage) {
    return {
      getItem: (key) => hostStorage.getItem(key),
      setItem: (key, value) => hostStorage.setItem(key, value),
      removeItem: (key) => hostStorage.removeItem(key),
    };
  }
  return {
    getItem: async (key) => window.localStorage.getItem(key),
    setItem: async (key, value) => window.localStorage.setItem(key, value),
    removeItem: async (key) => window.localStorage.removeItem(key),
  };
}

/** The session key; the code verifier and user entries append "-code-verifier" and "-user". */
export function authStorageKey(supabaseUrl: string): string {
  return `sb-${new URL(supabaseUrl).hostname.split(".")[0]}-auth-token`;
}

const authClientStore = defineStore<{ client: SupabaseClient | null }>(() => ({ client: null }));

/** Creates the one auth client of the UI layer; later calls return the same client. */
export function createAuthClient(config: RendererConfig): SupabaseClient {
  let { client } = authClientStore.getState();
  if (!client) {
    client = createClient(config.supabaseUrl, config.supabasePublishableKey, {
      auth: {
        persistSession: true,
        autoRefreshToken: true,
        detectSessionInUrl: false,
        flowType: "pkce",
        storage: createAuthStorageAdapter(),
        storageKey: authStorageKey(config.supabaseUrl),
      },
    });
    authClientStore.setState({ client });
  }
  return client;
}

export function getAuthClient(): SupabaseClient {
  const { client } = authClientStore.getState();
  if (!client) {
    throw new Error("Supabase client is not initialized.");
  }
  return client;
}
