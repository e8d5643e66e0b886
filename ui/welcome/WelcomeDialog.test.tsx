import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const auth = vi.hoisted(() => ({ user: null as { created_at?: string } | null }));
vi.mock("../../client/auth/AuthProvider", () => ({ useAuth: () => auth }));

import { WELCOME_SEEN_KEY, WelcomeDialog, shouldShowWelcome } from "./WelcomeDialog";

const NOW = Date.parse("2025-03-01T12:00:00.000Z");
const minutesAgo = (m: number) => new Date(NOW - m * 60_000).toISOString();

describe("welcome decision", () => {
  it.each([
    ["stored 1, new account", "1", minutesAgo(1), false],
    ["another stored value, new account", "0", minutesAgo(1), true],
    ["no creation time", null, undefined, false],
    ["unparsable creation time", null, "yesterday-ish", false],
    ["29 minutes old", null, minutesAgo(29), true],
    ["31 minutes old", null, minutesAgo(31), false],
    ["exactly 30 minutes old", null, minutesAgo(30), false],
  ])("%s", (_name, seen, createdAt, shown) => {
    expect(shouldShowWelcome(seen, createdAt, NOW)).toBe(shown);
  });
});

describe("welcome dialog", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW);
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it.each(["閉じる", "OK、はじめる"])("is a modal dialog dismissed for good by %s", (button) => {
    auth.user = { created_at: minutesAgo(5) };
    const { unmount } = render(<WelcomeDialog />);
    const dialog = screen.getByRole("dialog", { name: "Selka Chatへようこそ" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.activeElement).toBe(dialog);
    expect(screen.getAllByRole("listitem")).toHaveLength(5);
    fireEvent.keyDown(dialog, { key: "Escape" });
    expect(screen.queryByRole("dialog")).not.toBeNull();

    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem(WELCOME_SEEN_KEY)).toBe("1");
    unmount();
    render(<WelcomeDialog />);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("stays hidden for an older account and stores nothing", () => {
    auth.user = { created_at: minutesAgo(31) };
    render(<WelcomeDialog />);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(localStorage.getItem(WELCOME_SEEN_KEY)).toBeNull();
  });

  it("stays open past the limit once shown", () => {
    auth.user = { created_at: minutesAgo(29) };
    const { rerender } = render(<WelcomeDialog />);
    vi.setSystemTime(NOW + 10 * 60_000);
    rerender(<WelcomeDialog />);
    expect(screen.queryByRole("dialog")).not.toBeNull();
  });

  /** The header and input behind the dialog, with the input focused before the dialog opens. */
  function ShellBehind({ withDialog }: { withDialog: boolean }) {
    return (
      <>
        <button type="button">ホーム</button>
        <input aria-label="メッセージ" />
        {withDialog && <WelcomeDialog />}
      </>
    );
  }

  it.each(["閉じる", "OK、はじめる"])(
    "keeps Tab and Shift+Tab inside while open and gives focus back after %s",
    async (button) => {
      auth.user = { created_at: minutesAgo(5) };
      const user = userEvent.setup();
      const { rerender } = render(<ShellBehind withDialog={false} />);
      const input = screen.getByRole("textbox", { name: "メッセージ" });
      input.focus();
      rerender(<ShellBehind withDialog={true} />);
      const dialog = screen.getByRole("dialog");
      const close = screen.getByRole("button", { name: "閉じる" });
      const ok = screen.getByRole("button", { name: "OK、はじめる" });
      expect(document.activeElement).toBe(dialog);

      const visited: Element[] = [];
      for (let i = 0; i < 4; i++) {
        await user.tab();
        visited.push(document.activeElement!);
      }
      expect(visited).toEqual([close, ok, close, ok]);

      const back: Element[] = [];
      for (let i = 0; i < 3; i++) {
        await user.tab({ shift: true });
        back.push(document.activeElement!);
      }
      expect(back).toEqual([close, ok, close]);

      // Shift+Tab from the dialog itself, where focus starts, also stays inside.
      dialog.focus();
      await user.tab({ shift: true });
      expect(document.activeElement).toBe(ok);

      await user.click(screen.getByRole("button", { name: button }));
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(document.activeElement).toBe(input);
    },
  );

  it("pulls focus back in when something behind it takes it", () => {
    auth.user = { created_at: minutesAgo(5) };
    render(<ShellBehind withDialog={true} />);
    screen.getByRole("button", { name: "ホーム" }).focus();
    expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
  });
});
