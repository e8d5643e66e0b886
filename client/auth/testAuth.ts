import { cleanup } from "@testing-library/react";
import { vi } from "vitest";
import { setRendererConfig } from "../config/rendererConfig";
import type { PavoChatBridge } from "../bridge/types";
import { getAuthClient } from "./authClient";

// Test double for the auth session's tests and the sign-in screen's. The test file itself must
// mock "./authClient" (vi.mock is hoisted per file), so that getAuthClient can be pointed here.

type StateListener = (event: string, session: unknown) => void;

/** A stand-in for the Supabase client with the calls the auth session makes. */
export function fakeAuthClient() {
  const listeners = new Set<StateListener>();
  const auth = {
    getSession: vi.fn(async () => ({ data: { session: null as unknown }, error: null as unknown })),
    onAuthStateChange: vi.fn((listener: StateListener) => {
      listeners.add(listener);
      return { data: { subscription: { unsubscribe: () => listeners.delete(listener) } } };
    }),
    exchangeCodeForSession: vi.fn(async (_code: string) => ({ data: {}, error: null as unknown })),
    signInWithPassword: vi.fn(async (_credentials: unknown) => ({ data: {}, error: null as unknown })),
    signUp: vi.fn(async (_credentials: unknown) => ({ data: { session: null as unknown }, error: null as unknown })),
    signInWithOAuth: vi.fn(async (_options: unknown) => ({
      data: { url: "http://127.0.0.1:54321/auth/v1/authorize?x" as string | null },
      error: null as unknown,
    })),
    signOut: vi.fn(async () => ({ error: null as unknown })),
  };
  return {
    client: { auth },
    auth,
    notify: (event: string, session: unknown) => listeners.forEach((listener) => listener(event, session)),
    listenerCount: () => listeners.size,
  };
}

export type FakeAuthClient = ReturnType<typeof fakeAuthClient>;

export interface AuthTestEnvironment {
  fake: FakeAuthClient;
  openAuthUrl: ReturnType<typeof vi.fn>;
  /** The deep-link receiver the auth session registered, or null while none is registered. */
  deepLink: ((url: string) => void) | null;
}

/** Installs the fake client, a bridge whose deep links the test delivers, and a configuration. */
export function installAuthTestEnvironment(): AuthTestEnvironment {
  const env: AuthTestEnvironment = { fake: fakeAuthClient(), openAuthUrl: vi.fn(async () => {}), deepLink: null };
  vi.mocked(getAuthClient).mockReturnValue(env.fake.client as never);
  window.pavoChat = {
    getConfig: vi.fn(),
    openAuthUrl: env.openAuthUrl,
    onAuthCallback: (handler: (url: string) => void) => {
      env.deepLink = handler;
      return () => {
        env.deepLink = null;
      };
    },
  } as unknown as PavoChatBridge;
  setRendererConfig({
    backendApiUrl: "http://127.0.0.1:8787",
    webAppUrl: "http://127.0.0.1:5174",
    supabaseUrl: "http://127.0.0.1:54321",
    supabasePublishableKey: "k",
  });
  return env;
}

export function removeAuthTestEnvironment(): void {
  cleanup();
  delete window.pavoChat;
}
