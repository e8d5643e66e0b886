import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PavoChatAuthStorage } from "../bridge/types";
import { authStorageKey, createAuthClient, createAuthStorageAdapter, getAuthClient } from "./authClient";

const config = {
  backendApiUrl: "http://127.0.0.1:8787",
  webAppUrl: "http://127.0.0.1:5174",
  supabaseUrl: "http://127.0.0.1:54321",
  supabasePublishableKey: "sb_publishable_selkaLocalDevelopmentKey0000000",
};

/** An in-memory stand-in for the host's encrypted storage that records every call. */
function fakeHostStorage() {
  const entries = new Map<string, string>();
  const calls: string[] = [];
  const storage: PavoChatAuthStorage = {
    getItem: vi.fn(async (key: string) => {
      calls.push(`get ${key}`);
      return entries.get(key) ?? null;
    }),
    setItem: vi.fn(async (key: string, value: string) => {
      calls.push(`set ${key}`);
      entries.set(key, value);
    }),
    removeItem: vi.fn(async (key: string) => {
      calls.push(`remove ${key}`);
      entries.delete(key);
    }),
  };
  return { storage, entries, calls };
}

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  delete window.pavoChatAuthStorage;
});

describe("auth storage adapter", () => {
  it("forwards every call to the host storage when the bridge offers it", async () => {
    const host = fakeHostStorage();
    window.pavoChatAuthStorage = host.storage;
    const adapter = createAuthStorageAdapter();
    await adapter.setItem("sb-127-auth-token", '{"a":1}');
    expect(await adapter.getItem("sb-127-auth-token")).toBe('{"a":1}');
    await adapter.removeItem("sb-127-auth-token");
    expect(host.calls).toEqual(["set sb-127-auth-token", "get sb-127-auth-token", "remove sb-127-auth-token"]);
    expect(localStorage.length).toBe(0);
  });

  it("falls back to local storage only when the bridge object is absent", async () => {
    const adapter = createAuthStorageAdapter();
    await adapter.setItem("sb-x-auth-token", "v");
    expect(localStorage.getItem("sb-x-auth-token")).toBe("v");
    expect(await adapter.getItem("sb-x-auth-token")).toBe("v");
    await adapter.removeItem("sb-x-auth-token");
    expect(await adapter.getItem("sb-x-auth-token")).toBeNull();
  });

  it("is chosen once, when the adapter is created", async () => {
    const adapter = createAuthStorageAdapter();
    window.pavoChatAuthStorage = fakeHostStorage().storage;
    await adapter.setItem("sb-x-auth-token", "v");
    expect(localStorage.getItem("sb-x-auth-token")).toBe("v");
  });

  it.each([
    ["http://127.0.0.1:54321", "sb-127-auth-token"],
    ["https://abcdefgh.supabase.co", "sb-abcdefgh-auth-token"],
    ["http://localhost:54321/", "sb-localhost-auth-token"],
  ])("the session key of %s is %s", (url, key) => {
    expect(authStorageKey(url)).toBe(key);
  });
});

describe("auth client", () => {
  it("fails before it is created, and is created once", () => {
    expect(() => getAuthClient()).toThrow("Supabase client is not initialized.");
    const client = createAuthClient(config);
    expect(createAuthClient({ ...config, supabaseUrl: "http://other.example" })).toBe(client);
    expect(getAuthClient()).toBe(client);
  });

  it("keeps the PKCE verifier and the session under the sb- keys of the host storage", async () => {
    const host = fakeHostStorage();
    window.pavoChatAuthStorage = host.storage;
    const fetchMock = vi.fn(async () => new Response("{}", { status: 500 }));
    vi.stubGlobal("fetch", fetchMock);
    try {
      const client = createAuthClient(config);
      const { data, error } = await client.auth.signInWithOAuth({
        provider: "google",
        options: { redirectTo: "http://127.0.0.1:5174/desktop-auth/callback", skipBrowserRedirect: true },
      });
      expect(error).toBeNull();
      const url = new URL(data.url!);
      expect(url.origin + url.pathname).toBe("http://127.0.0.1:54321/auth/v1/authorize");
      expect(url.searchParams.get("provider")).toBe("google");
      expect(url.searchParams.get("code_challenge_method")).toBe("s256");
      expect(host.entries.has("sb-127-auth-token-code-verifier")).toBe(true);
      // The verifier is stored as a JSON string.
      expect(typeof JSON.parse(host.entries.get("sb-127-auth-token-code-verifier")!)).toBe("string");

      await client.auth.signOut();
      expect(host.calls).toEqual(
        expect.arrayContaining([
          "remove sb-127-auth-token",
          "remove sb-127-auth-token-code-verifier",
          "remove sb-127-auth-token-user",
        ]),
      );
      expect(host.calls.some((call) => call.startsWith("set ") && call.endsWith("-user"))).toBe(false);
      expect(localStorage.length).toBe(0);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
