import { act, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("./authClient", () => ({ getAuthClient: vi.fn() }));

import { AuthProvider, useAuth } from "./AuthProvider";
import { handleAuthCallback } from "./callback";
import { installAuthTestEnvironment, removeAuthTestEnvironment, type AuthTestEnvironment } from "./testAuth";

let env: AuthTestEnvironment;
let fake: AuthTestEnvironment["fake"];
let openAuthUrl: AuthTestEnvironment["openAuthUrl"];

beforeEach(() => {
  env = installAuthTestEnvironment();
  ({ fake, openAuthUrl } = env);
});
afterEach(removeAuthTestEnvironment);

const wrapper = ({ children }: { children: ReactNode }) => <AuthProvider>{children}</AuthProvider>;

describe("deep-link callback handling", () => {
  const client = () => fake.client as never;

  it.each([
    ["pavochat://auth/callback?error_description=Email+link+is+invalid&code=x", "Email link is invalid"],
    ["pavochat://auth/callback", "認証コードを受け取れませんでした。"],
    ["pavochat://auth/callback?code=", "認証コードを受け取れませんでした。"],
    ["pavochat://auth/callback?error_description=&code=", "認証コードを受け取れませんでした。"],
  ])("%s fails with %s before any exchange", async (url, message) => {
    expect(await handleAuthCallback(url, client())).toBe(message);
    expect(fake.auth.exchangeCodeForSession).not.toHaveBeenCalled();
  });

  it("exchanges the code and reports the exchange's error", async () => {
    fake.auth.exchangeCodeForSession.mockResolvedValue({
      data: {},
      error: new Error("invalid flow state, no valid flow state found"),
    });
    expect(await handleAuthCallback("pavochat://auth/callback?code=abc", client())).toBe(
      "invalid flow state, no valid flow state found",
    );
    expect(fake.auth.exchangeCodeForSession).toHaveBeenCalledWith("abc");
  });

  it("uses the fallback message for a failure without one", async () => {
    fake.auth.exchangeCodeForSession.mockRejectedValue({});
    expect(await handleAuthCallback("pavochat://auth/callback?code=abc", client())).toBe("ログインに失敗しました。");
  });

  it("succeeds with nothing to show", async () => {
    expect(await handleAuthCallback("pavochat://auth/callback?code=abc", client())).toBeNull();
  });
});

describe("auth session", () => {
  it("is not loaded until the restore answer arrives, then follows state changes", async () => {
    let answer!: (value: unknown) => void;
    fake.auth.getSession.mockReturnValue(new Promise((resolve) => (answer = resolve)) as never);
    const { result } = renderHook(() => useAuth(), { wrapper });
    expect(result.current.isLoaded).toBe(false);
    const session = { access_token: "tok", user: { email: "a@example.com" } };
    await act(async () => answer({ data: { session }, error: null }));
    expect(result.current).toMatchObject({ isLoaded: true, isSignedIn: true, user: { email: "a@example.com" } });
    act(() => fake.notify("SIGNED_OUT", null));
    expect(result.current).toMatchObject({ isLoaded: true, isSignedIn: false, user: null });
  });

  it("logs a failed restore and goes on signed out", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const failure = new Error("network down");
    fake.auth.getSession.mockRejectedValue(failure);
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(result.current.isLoaded).toBe(true));
    expect(result.current.isSignedIn).toBe(false);
    expect(error).toHaveBeenCalledWith("[auth] session restore failed", failure);
  });

  it("logs a restore answer with an error but keeps a session it carries", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const refreshError = new Error("refresh failed");
    fake.auth.getSession.mockResolvedValue({
      data: { session: { access_token: "t", user: {} } },
      error: refreshError,
    } as never);
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(result.current.isLoaded).toBe(true));
    expect(result.current.isSignedIn).toBe(true);
    expect(error).toHaveBeenCalledWith("[auth] session restore failed", refreshError);
  });

  it("getToken answers the access token, null without a session, and raises a refresh error", async () => {
    const { result } = renderHook(() => useAuth(), { wrapper });
    fake.auth.getSession.mockResolvedValueOnce({ data: { session: { access_token: "tok-1" } }, error: null } as never);
    expect(await result.current.getToken()).toBe("tok-1");
    fake.auth.getSession.mockResolvedValueOnce({ data: { session: null }, error: null } as never);
    expect(await result.current.getToken()).toBeNull();
    const refreshError = new Error("Invalid Refresh Token");
    fake.auth.getSession.mockResolvedValueOnce({ data: { session: null }, error: refreshError } as never);
    await expect(result.current.getToken()).rejects.toBe(refreshError);
  });

  it("unmounting ends the subscription and the deep-link receiver", async () => {
    const { unmount } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(env.deepLink).not.toBeNull());
    expect(fake.listenerCount()).toBe(1);
    unmount();
    expect(fake.listenerCount()).toBe(0);
    expect(env.deepLink).toBeNull();
  });

  it("useAuth outside the provider fails", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useAuth())).toThrow("useAuth must be used inside AuthProvider.");
  });

  it("sign-up and Google sign-in send the web-app callback URL and open the authorize URL", async () => {
    const { result } = renderHook(() => useAuth(), { wrapper });
    await expect(result.current.signUpWithEmail("a@example.com", "secret1")).resolves.toEqual({
      needsEmailConfirmation: true,
    });
    expect(fake.auth.signUp).toHaveBeenCalledWith({
      email: "a@example.com",
      password: "secret1",
      options: { emailRedirectTo: "http://127.0.0.1:5174/desktop-auth/callback" },
    });
    await result.current.signInWithGoogle();
    expect(fake.auth.signInWithOAuth).toHaveBeenCalledWith({
      provider: "google",
      options: { redirectTo: "http://127.0.0.1:5174/desktop-auth/callback", skipBrowserRedirect: true },
    });
    expect(openAuthUrl).toHaveBeenCalledWith("http://127.0.0.1:54321/auth/v1/authorize?x");
    fake.auth.signInWithOAuth.mockResolvedValueOnce({ data: { url: null }, error: null });
    await expect(result.current.signInWithGoogle()).rejects.toThrow("認証URLを取得できませんでした。");
  });
});
