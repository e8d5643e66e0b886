import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const auth = vi.hoisted(() => ({
  user: { email: "a@example.com", created_at: "2000-01-01T00:00:00Z" },
  getToken: async () => "token",
  signOut: async () => undefined,
}));
const brokenSettings = vi.hoisted(() => ({ value: false }));
vi.mock("../../client/auth/AuthProvider", () => ({ useAuth: () => auth }));
vi.mock("../../client/api", () => ({ fetchSettings: vi.fn(), updateSettings: vi.fn() }));
vi.mock("../../conversation/proactiveLoop", () => ({ startProactiveLoop: vi.fn(() => vi.fn()) }));
vi.mock("../../conversation/conversationController", () => ({
  setConversationTokenProvider: vi.fn(),
  sendManual: vi.fn(),
  retryManual: vi.fn(),
  abortManualSend: vi.fn(),
}));
const voiceController = vi.hoisted(() => ({ setEnabled: vi.fn(), start: vi.fn(), stop: vi.fn(), dispose: vi.fn() }));
vi.mock("../../voice/voiceController", () => ({ createVoiceController: vi.fn(() => voiceController) }));
vi.mock("../settings/SettingsPage", async (importOriginal) => {
  const original = await importOriginal<typeof import("../settings/SettingsPage")>();
  return {
    SettingsPage: () => {
      if (brokenSettings.value) throw new Error("settings exploded");
      return original.SettingsPage();
    },
  };
});

import { fetchSettings } from "../../client/api";
import { retryManual, sendManual, setConversationTokenProvider } from "../../conversation/conversationController";
import { conversationStore, newMessage } from "../../conversation/conversationStore";
import { startProactiveLoop } from "../../conversation/proactiveLoop";
import { settingsStore } from "../../client/settings/settingsStore";
import { createVoiceController } from "../../voice/voiceController";
import { beginProactiveRequest } from "../../conversation/proactiveRequest";
import { voiceStore } from "../../voice/voiceStore";
import { AppShell } from "./AppShell";
import { wipeStore } from "../wipe/wipeStore";
import { privacyStore } from "../../client/privacy/privacyStore";

const fetchMock = vi.mocked(fetchSettings);
let scrolled: number;

beforeEach(() => {
  brokenSettings.value = false;
  settingsStore.setState({
    isMuted: false,
    isLoaded: false,
    characterType: "chitose",
    proactiveEnabled: true,
    micEnabled: true,
  });
  fetchMock.mockReset();
  fetchMock.mockReturnValue(new Promise(() => {}));
  scrolled = 0;
  Element.prototype.scrollIntoView = function () {
    scrolled += 1;
  };
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  delete window.pavoChatWindow;
});

describe("start-up duties", () => {
  it("keeps the last picture for this sign-in only", () => {
    const frame = { imageBytes: new Uint8Array([1]), mimeType: "image/jpeg", capturedAt: "2026-01-01T00:00:00.000Z" };
    const shell = render(<AppShell />);
    act(() => privacyStore.getState().noteLook([frame], "manual"));
    expect(privacyStore.getState().lastPicture).not.toBeNull();
    // Signing out unmounts the shell.
    shell.unmount();
    expect(privacyStore.getState().lastPicture).toBeNull();
    act(() => privacyStore.getState().noteLook([frame], "proactive"));
    expect(privacyStore.getState().lastPicture).toBeNull();
    render(<AppShell />);
    act(() => privacyStore.getState().noteLook([frame], "manual"));
    expect(privacyStore.getState().lastPicture?.kind).toBe("manual");
  });

  it("starts the proactive loop, registers the token provider and hydrates the server settings", async () => {
    fetchMock.mockResolvedValueOnce({ proactiveEnabled: false, characterType: "mao" });
    const { unmount } = render(<AppShell />);
    await act(async () => {});
    expect(startProactiveLoop).toHaveBeenCalledWith(auth.getToken);
    expect(setConversationTokenProvider).toHaveBeenCalledWith({ getToken: auth.getToken });
    expect(settingsStore.getState()).toMatchObject({ proactiveEnabled: false, characterType: "mao", isLoaded: true });
    const stop = vi.mocked(startProactiveLoop).mock.results.at(-1)?.value as () => void;
    unmount();
    expect(stop).toHaveBeenCalled();
  });

  it("goes on with local values after a failed fetch", async () => {
    fetchMock.mockRejectedValueOnce(new Error("settings fetch failed: 500"));
    render(<AppShell />);
    await act(async () => {});
    expect(console.warn).toHaveBeenCalledWith("[settings] fetch failed", expect.any(Error));
    expect(settingsStore.getState()).toMatchObject({ isLoaded: true, characterType: "chitose" });
  });

  it("stays silent about a fetch cancelled by unmounting", async () => {
    fetchMock.mockImplementationOnce(
      (_t, signal) =>
        new Promise((_resolve, reject) =>
          signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
        ),
    );
    const { unmount } = render(<AppShell />);
    unmount();
    await act(async () => {});
    expect(console.warn).not.toHaveBeenCalled();
    expect(settingsStore.getState().isLoaded).toBe(false);
  });
});

describe("header", () => {
  it("names the mute button after what a click does", () => {
    render(<AppShell />);
    fireEvent.click(screen.getByRole("button", { name: "ミュート" }));
    expect(settingsStore.getState().isMuted).toBe(true);
    const button = screen.getByRole("button", { name: "ミュート解除" });
    expect(button.getAttribute("aria-pressed")).toBe("true");
  });

  it("switches tabs, and another tab replaces an error screen", () => {
    brokenSettings.value = true;
    render(<AppShell />);
    expect(screen.getByRole("tablist", { name: "screens" })).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Settings" }));
    expect(screen.getByRole("tab", { name: "Settings" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("settings exploded")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Home" }));
    expect(screen.queryByText("画面の描画でエラーが起きました")).toBeNull();
    expect(screen.getByRole("textbox")).toBeTruthy();
  });

  it("enters wipe mode after the host has transformed the window and leaves it on Escape", async () => {
    const setWipeMode = vi.fn(async () => undefined);
    window.pavoChatWindow = { setWipeMode } as never;
    render(<AppShell />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(setWipeMode).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "ワイプモード" })));
    expect(setWipeMode).toHaveBeenCalledWith(true);
    expect(screen.queryByRole("tablist")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("textbox"));
    await act(async () => fireEvent.keyDown(window, { key: "Escape" }));
    expect(wipeStore.getState().isWipe).toBe(false);
    expect(screen.getByRole("tablist")).toBeTruthy();
  });

  it("keeps the layout when the host refuses wipe mode", async () => {
    window.pavoChatWindow = { setWipeMode: vi.fn(async () => Promise.reject(new Error("no"))) } as never;
    render(<AppShell />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "ワイプモード" })));
    expect(console.warn).toHaveBeenCalledWith("[wipe] window transform failed", expect.any(Error));
    expect(screen.getByRole("tablist")).toBeTruthy();
  });
});

describe("chat view", () => {
  it("shows the breathing dot until a send starts, then the bubble and the thinking indicator", () => {
    const { container } = render(<AppShell />);
    expect(container.querySelector(".breathing-dot")?.getAttribute("aria-hidden")).toBe("true");
    act(() => {
      conversationStore.getState().append(newMessage("user", "manual", "line one\n  two"));
      conversationStore.getState().setSendStatus("sending");
    });
    expect(container.querySelector(".breathing-dot")).toBeNull();
    expect(screen.getByRole("status", { name: "AIが応答を考えています" })).toBeTruthy();
    expect(container.querySelector(".bubble-user")?.textContent).toBe("line one\n  two");

    act(() => {
      conversationStore.getState().append(newMessage("assistant", "manual", "answer"));
      conversationStore.getState().setSendStatus("done");
    });
    expect(screen.queryByRole("status")).toBeNull();
    expect(container.querySelector(".bubble-assistant")?.textContent).toBe("answer");
  });

  it("shows the failure row while the last send failed, retrying on もう一度送る", () => {
    render(<AppShell />);
    act(() => conversationStore.getState().setSendStatus("error"));
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("送れなかったみたい");
    fireEvent.click(screen.getByRole("button", { name: "もう一度送る" }));
    expect(retryManual).toHaveBeenCalledTimes(1);
    act(() => conversationStore.getState().setSendStatus("sending"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("scrolls to the end on every append, also at the 200-message cap, and on sending changes", () => {
    render(<AppShell />);
    const { append, setSendStatus } = conversationStore.getState();
    act(() => {
      for (let i = 0; i < 200; i += 1) append(newMessage("user", "manual", `m${i}`));
    });
    const before = scrolled;
    act(() => append(newMessage("assistant", "proactive", "one more")));
    expect(scrolled).toBe(before + 1);
    act(() => setSendStatus("sending"));
    expect(scrolled).toBe(before + 2);
    act(() => setSendStatus("done"));
    expect(scrolled).toBe(before + 3);
  });

  it("sends typed text and flips the microphone preference from the voice toggle", () => {
    render(<AppShell />);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "hi" } });
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    expect(sendManual).toHaveBeenCalledWith("hi");
    fireEvent.click(screen.getByRole("button", { name: "音声入力オン: 聞き取り中 (クリックでオフ)" }));
    expect(settingsStore.getState().micEnabled).toBe(false);
    expect(screen.getByRole("button", { name: "音声入力オフ (クリックでオン)" })).toBeTruthy();
  });
});

describe("voice wiring", () => {
  beforeEach(() => {
    vi.mocked(createVoiceController).mockClear();
    for (const method of Object.values(voiceController)) method.mockClear();
  });

  it("makes a voice controller that follows micEnabled, interrupts the avatar, and goes with the sign-in", () => {
    const shell = render(<AppShell />);
    expect(createVoiceController).toHaveBeenCalledTimes(1);
    const deps = vi.mocked(createVoiceController).mock.calls[0]![0];
    expect(deps.getToken).toBe(auth.getToken);
    expect(deps.onTranscript).toBe(sendManual);
    expect(voiceController.setEnabled.mock.calls).toEqual([[true]]);
    fireEvent.click(screen.getByRole("button", { name: "音声入力オン: 聞き取り中 (クリックでオフ)" }));
    expect(voiceController.setEnabled.mock.calls).toEqual([[true], [false]]);
    expect(screen.getByRole("button", { name: "音声入力オフ (クリックでオン)" })).toBeTruthy();

    // The user talking over the avatar drops an unprompted answer on its way.
    const proactive = beginProactiveRequest();
    deps.onBargeIn();
    expect(proactive.signal.aborted).toBe(true);

    shell.unmount();
    expect(voiceController.dispose).toHaveBeenCalledTimes(1);
  });

  it("shows what voice capture reports", () => {
    render(<AppShell />);
    act(() => voiceStore.setState({ captureState: "speaking", level: 0.05 }));
    const toggle = screen.getByRole("button", { name: "音声入力中…" });
    expect(toggle.querySelectorAll(".level-bar-lit")).toHaveLength(2);
    act(() => voiceStore.setState({ captureState: "listening", transcribingCount: 1 }));
    expect(screen.getByRole("button", { name: "文字起こし中…" })).toBeTruthy();
    act(() => voiceStore.setState({ failed: true }));
    expect(screen.getByRole("button", { name: "マイクを開始できません。権限を確認してください" })).toBeTruthy();
  });
});
