import { act, cleanup, render, renderHook, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PavoChatBridge } from "../bridge/types";

vi.mock("./authClient", () => ({ getAuthClient: vi.fn() }));

import { resetRendererConfigForTests, setRendererConfig } from "../boot/rendererConfig";
import { getAuthClient } from "./authClient";
import { AuthProvider, useAuth } from "./AuthProvider";
import { handleAuthCallback } from "./callback";
import { SignInScreen } from "./SignInScreen";

type StateListener = (event: string, session: unknown) => void;

/** A stand-in for the Supabase client with the calls the auth session makes. */
function fakeClient() {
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
    signInWithOAuth: vi.fn(async (_options: unknown) => ({ data: { url: "http://127.0.0.1:54321/auth/v1/authorize?x" as string | null }, error: null as unknown })),
    signOut: vi.fn(async () => ({ error: null as unknown })),
  };
  return {
    client: { auth },
    auth,
    notify: (event: string, session: unknown) => listeners.forEach((listener) => listener(event, session)),
    listenerCount: () => listeners.size,
  };
}

let fake: ReturnType<typeof fakeClient>;
let deepLink: ((url: string) => void) | null;
let openAuthUrl: ReturnType<typeof vi.fn>;

beforeEach(() => {
  fake = fakeClient();
  vi.mocked(getAuthClient).mockReturnValue(fake.client as never);
  deepLink = null;
  openAuthUrl = vi.fn(async () => {});
  window.pavoChat = {
    getConfig: vi.fn(),
    openAuthUrl,
    onAuthCallback: (handler: (url: string) => void) => {
      deepLink = handler;
      return () => {
        deepLink = null;
      };
    },
  } as unknown as PavoChatBridge;
  setRendererConfig({
    backendApiUrl: "http://127.0.0.1:8787",
    webAppUrl: "http://127.0.0.1:5174",
    supabaseUrl: "http://127.0.0.1:54321",
    supabasePublishableKey: "k",
  });
});
afterEach(() => {
  cleanup();
  delete window.pavoChat;
  resetRendererConfigForTests();
});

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
    fake.auth.exchangeCodeForSession.mockResolvedValue({ data: {}, error: new Error("invalid flow state, no valid flow state found") });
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

  it("shows a failed callback on the sign-in screen and clears it on a later success", async () => {
    render(<SignInScreen />, { wrapper });
    await waitFor(() => expect(deepLink).not.toBeNull());
    await act(async () => deepLink!("pavochat://auth/callback?error_description=Access+denied"));
    expect((await screen.findByRole("alert")).textContent).toBe("Access denied");
    await act(async () => deepLink!("pavochat://auth/callback?code=good"));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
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
    fake.auth.getSession.mockResolvedValue({ data: { session: { access_token: "t", user: {} } }, error: refreshError } as never);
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
    await waitFor(() => expect(deepLink).not.toBeNull());
    expect(fake.listenerCount()).toBe(1);
    unmount();
    expect(fake.listenerCount()).toBe(0);
    expect(deepLink).toBeNull();
  });

  it("useAuth outside the provider fails", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useAuth())).toThrow("useAuth must be used inside AuthProvider.");
  });

  it("sign-up and Google sign-in send the web-app callback URL and open the authorize URL", async () => {
    const { result } = renderHook(() => useAuth(), { wrapper });
    await expect(result.current.signUpWithEmail("a@example.com", "secret1")).resolves.toEqual({ needsEmailConfirmation: true });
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

describe("sign-in screen", () => {
  async function showScreen() {
    const user = userEvent.setup();
    render(<SignInScreen />, { wrapper });
    await waitFor(() => expect(fake.auth.getSession).toHaveBeenCalled());
    const email = screen.getByLabelText("メールアドレス") as HTMLInputElement;
    const password = screen.getByLabelText("パスワード") as HTMLInputElement;
    return { user, email, password };
  }

  it("lays out the sign-in mode", async () => {
    const { email, password } = await showScreen();
    expect(screen.getByRole("heading").textContent).toBe("Selka Rezi");
    expect(screen.getByText("Googleまたはメールアドレスでログイン")).toBeTruthy();
    expect(email.type).toBe("email");
    expect(email.autocomplete).toBe("email");
    expect(password.autocomplete).toBe("current-password");
    expect(screen.getByRole("button", { name: "メールアドレスでログイン" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "メールアドレスで新規登録" })).toBeTruthy();
    expect(screen.getByText("または")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Googleでログイン" })).toBeTruthy();
  });

  it.each([
    ["a 5-character password", "a@example.com", "12345"],
    ["an address that is not an e-mail", "not-an-address", "123456"],
    ["an empty password", "a@example.com", ""],
  ])("sends nothing for %s", async (_case, address, secret) => {
    const { user, email, password } = await showScreen();
    await user.type(email, address);
    if (secret) await user.type(password, secret);
    await user.click(screen.getByRole("button", { name: "メールアドレスでログイン" }));
    expect(fake.auth.signInWithPassword).not.toHaveBeenCalled();
  });

  it("signs in with the typed address and password", async () => {
    const { user, email, password } = await showScreen();
    await user.type(email, "a@example.com");
    await user.type(password, "123456");
    await user.click(screen.getByRole("button", { name: "メールアドレスでログイン" }));
    expect(fake.auth.signInWithPassword).toHaveBeenCalledExactlyOnceWith({ email: "a@example.com", password: "123456" });
  });

  it("shows the service's message, and switching the mode clears it but keeps the address", async () => {
    fake.auth.signInWithPassword.mockResolvedValue({ data: {}, error: new Error("Invalid login credentials") });
    const { user, email, password } = await showScreen();
    await user.type(email, "a@example.com");
    await user.type(password, "123456");
    await user.click(screen.getByRole("button", { name: "メールアドレスでログイン" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Invalid login credentials");

    await user.click(screen.getByRole("button", { name: "メールアドレスで新規登録" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(email.value).toBe("a@example.com");
    expect(password.autocomplete).toBe("new-password");
    expect(screen.getByRole("button", { name: "アカウントを作成" })).toBeTruthy();
    await user.click(screen.getByRole("button", { name: "ログイン画面へ戻る" }));
    expect(screen.getByRole("button", { name: "メールアドレスでログイン" })).toBeTruthy();
  });

  it("announces the confirmation mail after a sign-up without a session and stays in sign-up mode", async () => {
    const { user, email, password } = await showScreen();
    await user.click(screen.getByRole("button", { name: "メールアドレスで新規登録" }));
    await user.type(email, "new@example.com");
    await user.type(password, "abcdef");
    await user.click(screen.getByRole("button", { name: "アカウントを作成" }));
    expect((await screen.findByRole("status")).textContent).toBe("確認メールを送信しました。メール内のリンクを開いてください。");
    expect(screen.getByRole("button", { name: "アカウントを作成" })).toBeTruthy();
  });

  it("shows no notice when sign-up signs in at once", async () => {
    fake.auth.signUp.mockResolvedValue({ data: { session: { access_token: "t" } }, error: null });
    const { user, email, password } = await showScreen();
    await user.click(screen.getByRole("button", { name: "メールアドレスで新規登録" }));
    await user.type(email, "new@example.com");
    await user.type(password, "abcdef");
    await user.click(screen.getByRole("button", { name: "アカウントを作成" }));
    await waitFor(() => expect(fake.auth.signUp).toHaveBeenCalled());
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("disables every button while busy and labels the submit button", async () => {
    let finish!: (value: unknown) => void;
    fake.auth.signInWithPassword.mockReturnValue(new Promise((resolve) => (finish = resolve)) as never);
    const { user, email, password } = await showScreen();
    await user.type(email, "a@example.com");
    await user.type(password, "123456");
    await user.click(screen.getByRole("button", { name: "メールアドレスでログイン" }));
    const buttons = screen.getAllByRole("button") as HTMLButtonElement[];
    expect(buttons.map((b) => [b.textContent, b.disabled])).toEqual([
      ["処理中…", true],
      ["メールアドレスで新規登録", true],
      ["Googleでログイン", true],
    ]);
    await act(async () => finish({ data: {}, error: null }));
    expect((screen.getByRole("button", { name: "メールアドレスでログイン" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("falls back to 認証に失敗しました。 for a form failure without a message", async () => {
    fake.auth.signInWithPassword.mockRejectedValue({});
    const { user, email, password } = await showScreen();
    await user.type(email, "a@example.com");
    await user.type(password, "123456");
    await user.click(screen.getByRole("button", { name: "メールアドレスでログイン" }));
    expect((await screen.findByRole("alert")).textContent).toBe("認証に失敗しました。");
  });

  it("Google sign-in shows the bridge's refusal, and ログインに失敗しました。 for a failure without a message", async () => {
    openAuthUrl.mockRejectedValueOnce(new Error("Refusing to open an untrusted authentication URL."));
    const { user } = await showScreen();
    await user.click(screen.getByRole("button", { name: "Googleでログイン" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Refusing to open an untrusted authentication URL.");
    expect((screen.getByRole("button", { name: "Googleでログイン" }) as HTMLButtonElement).disabled).toBe(false);

    openAuthUrl.mockRejectedValueOnce("");
    await user.click(screen.getByRole("button", { name: "Googleでログイン" }));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("ログインに失敗しました。"));
  });

  it("a new sign-in attempt clears the callback error", async () => {
    const { user } = await showScreen();
    await waitFor(() => expect(deepLink).not.toBeNull());
    await act(async () => deepLink!("pavochat://auth/callback"));
    expect((await screen.findByRole("alert")).textContent).toBe("認証コードを受け取れませんでした。");
    await user.click(screen.getByRole("button", { name: "Googleでログイン" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});
