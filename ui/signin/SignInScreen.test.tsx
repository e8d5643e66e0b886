import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../../client/auth/authClient", () => ({ getAuthClient: vi.fn() }));

import { AuthProvider } from "../../client/auth/AuthProvider";
import {
  installAuthTestEnvironment,
  removeAuthTestEnvironment,
  type AuthTestEnvironment,
} from "../../client/auth/testAuth";
import { SignInScreen } from "./SignInScreen";

let env: AuthTestEnvironment;
let fake: AuthTestEnvironment["fake"];
let openAuthUrl: AuthTestEnvironment["openAuthUrl"];

beforeEach(() => {
  env = installAuthTestEnvironment();
  ({ fake, openAuthUrl } = env);
});
afterEach(removeAuthTestEnvironment);

const wrapper = ({ children }: { children: ReactNode }) => <AuthProvider>{children}</AuthProvider>;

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
    expect(fake.auth.signInWithPassword).toHaveBeenCalledExactlyOnceWith({
      email: "a@example.com",
      password: "123456",
    });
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
    expect((await screen.findByRole("status")).textContent).toBe(
      "確認メールを送信しました。メール内のリンクを開いてください。",
    );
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
    expect((screen.getByRole("button", { name: "メールアドレスでログイン" }) as HTMLButtonElement).disabled).toBe(
      false,
    );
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
    await waitFor(() => expect(env.deepLink).not.toBeNull());
    await act(async () => env.deepLink!("pavochat://auth/callback"));
    expect((await screen.findByRole("alert")).textContent).toBe("認証コードを受け取れませんでした。");
    await user.click(screen.getByRole("button", { name: "Googleでログイン" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });

  it("shows a failed callback on the sign-in screen and clears it on a later success", async () => {
    render(<SignInScreen />, { wrapper });
    await waitFor(() => expect(env.deepLink).not.toBeNull());
    await act(async () => env.deepLink!("pavochat://auth/callback?error_description=Access+denied"));
    expect((await screen.findByRole("alert")).textContent).toBe("Access denied");
    await act(async () => env.deepLink!("pavochat://auth/callback?code=good"));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});
