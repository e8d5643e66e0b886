import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAuthClient } from "./authClient";
import { AuthProvider, useAuth } from "./AuthProvider";
import { signOutEverywhere } from "./signOut";

type Handler = (request: IncomingMessage, response: ServerResponse) => void;

/** An auth service on loopback that answers every request with the handler, recording the paths. */
async function startAuthService(
  handler: Handler,
): Promise<{ url: string; paths: string[]; close: () => Promise<void> }> {
  const paths: string[] = [];
  const server: Server = createServer((request, response) => {
    paths.push(request.url ?? "");
    request.resume();
    request.on("end", () => handler(request, response));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    paths,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

/** A loopback address nothing listens on: every request is refused. */
async function stoppedAuthService(): Promise<{ url: string; paths: string[]; close: () => Promise<void> }> {
  const service = await startAuthService(() => undefined);
  await service.close();
  return { ...service, close: async () => undefined };
}

const answer500: Handler = (_request, response) => {
  response.writeHead(500, { "Content-Type": "application/json" });
  response.end(JSON.stringify({ code: 500, error_code: "unexpected_failure", msg: "database is down" }));
};

const KEY = "sb-127-auth-token";
const ENTRIES = [KEY, `${KEY}-code-verifier`, `${KEY}-user`];

/** A stored session (and the other entries the client keeps) as a previous run left it. */
function storeSession(expiresInSeconds: number): void {
  const now = Math.floor(Date.now() / 1000);
  localStorage.setItem(
    KEY,
    JSON.stringify({
      access_token: "header.payload.signature",
      refresh_token: "refresh-1",
      token_type: "bearer",
      expires_in: 3600,
      expires_at: now + expiresInSeconds,
      user: { id: "u-1", email: "user@example.com", created_at: "2026-01-01T00:00:00Z" },
    }),
  );
  localStorage.setItem(`${KEY}-code-verifier`, JSON.stringify("verifier-of-an-unfinished-sign-in"));
  localStorage.setItem(`${KEY}-user`, JSON.stringify({ user: { id: "u-1" } }));
}

let closeService: (() => Promise<void>) | null = null;
let stopClient: (() => Promise<void>) | null = null;

beforeEach(() => {
  localStorage.clear();
  delete window.pavoChatAuthStorage;
  // The client reports failed refreshes and its fresh instance per test on its own.
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(async () => {
  cleanup();
  vi.useRealTimers();
  await stopClient?.();
  stopClient = null;
  await closeService?.();
  closeService = null;
});

/** The app's auth client against the given service; its refresh ticker stops after the test. */
function clientFor(supabaseUrl: string) {
  const client = createAuthClient({
    backendApiUrl: "http://127.0.0.1:1",
    webAppUrl: "http://127.0.0.1:1",
    supabaseUrl,
    supabasePublishableKey: "sb_publishable_test",
  });
  stopClient = () => client.auth.stopAutoRefresh();
  return client;
}

/**
 * Waits for a promise while the fake clock moves on, so the client's retries of a failed refresh
 * (spread over half a minute) pass at once; the loopback requests themselves stay real.
 */
async function withFastClock<T>(promise: Promise<T>): Promise<T> {
  let settled = false;
  const watched = promise.finally(() => {
    settled = true;
  });
  watched.catch(() => undefined);
  while (!settled) {
    await vi.advanceTimersByTimeAsync(250);
    await new Promise((resolve) => setImmediate(resolve));
  }
  return watched;
}

describe("signing out when the auth service fails", () => {
  it.each([
    ["the service is down", stoppedAuthService, 3600],
    ["the service answers 500", () => startAuthService(answer500), 3600],
    ["the session has expired and the service is down", stoppedAuthService, -60],
    ["the session has expired and the service answers 500", () => startAuthService(answer500), -60],
  ])("forgets the session on this device and raises the error when %s", async (_name, start, expiresIn) => {
    const service = await start();
    closeService = service.close;
    storeSession(expiresIn);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const client = clientFor(service.url);
    const events: string[] = [];
    client.auth.onAuthStateChange((event, session) => events.push(`${event}:${session ? "session" : "none"}`));

    await expect(withFastClock(signOutEverywhere(client))).rejects.toBeTruthy();

    for (const key of ENTRIES) expect(localStorage.getItem(key), key).toBeNull();
    expect(events).toContain("SIGNED_OUT:none");
    expect((await withFastClock(client.auth.getSession())).data.session).toBeNull();
  });

  it("tries to revoke the session everywhere first", async () => {
    const service = await startAuthService(answer500);
    closeService = service.close;
    storeSession(3600);
    const client = clientFor(service.url);
    await expect(signOutEverywhere(client)).rejects.toThrow(/database is down/);
    expect(service.paths[0]).toBe("/auth/v1/logout?scope=global");
  });

  it("leaves the auth session signed out, so the sign-in screen returns", async () => {
    const service = await startAuthService(answer500);
    closeService = service.close;
    storeSession(3600);
    clientFor(service.url);
    const wrapper = ({ children }: { children: ReactNode }) => <AuthProvider>{children}</AuthProvider>;
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(result.current.isSignedIn).toBe(true));

    let failure: unknown = null;
    await act(() => result.current.signOut().catch((error: unknown) => void (failure = error)));
    expect(String(failure)).toMatch(/database is down/);
    await waitFor(() => expect(result.current.isSignedIn).toBe(false));
    expect(localStorage.getItem(KEY)).toBeNull();
  });
});
