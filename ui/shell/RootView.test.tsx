import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AuthSession } from "../../client/auth/AuthProvider";

vi.mock("../../client/auth/AuthProvider", () => ({ useAuth: vi.fn() }));
vi.mock("./AppShell", () => ({ AppShell: () => <p>app shell</p> }));
vi.mock("../update/UpdateNotice", () => ({ UpdateNotice: () => <aside>update notice</aside> }));

import { useAuth } from "../../client/auth/AuthProvider";
import { RootView } from "./RootView";

function session(isLoaded: boolean, isSignedIn: boolean): AuthSession {
  return {
    isLoaded,
    isSignedIn,
    user: null,
    callbackError: null,
    getToken: vi.fn(),
    signInWithEmail: vi.fn(),
    signUpWithEmail: vi.fn(),
    signInWithGoogle: vi.fn(),
    signOut: vi.fn(),
  };
}

afterEach(cleanup);

describe("root view", () => {
  it.each([
    ["while the session is restored, even if a session is present", false, true, "読み込み中…"],
    ["while the session is restored", false, false, "読み込み中…"],
    ["when signed in", true, true, "app shell"],
    ["when signed out", true, false, "Googleまたはメールアドレスでログイン"],
  ])("shows the right screen %s, with the update notice beside it", (_case, isLoaded, isSignedIn, text) => {
    vi.mocked(useAuth).mockReturnValue(session(isLoaded, isSignedIn));
    const { container } = render(<RootView />);
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText("update notice")).toBeTruthy();
    if (!isLoaded) expect(container.textContent).toBe("読み込み中…update notice");
  });
});
