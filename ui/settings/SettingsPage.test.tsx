import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const auth = vi.hoisted(() => ({
  user: { email: "user@example.com" } as { email?: string } | null,
  getToken: async () => "token",
  signOut: vi.fn(async () => undefined),
}));
vi.mock("../../client/auth/AuthProvider", () => ({ useAuth: () => auth }));
vi.mock("../../client/api", () => ({ updateSettings: vi.fn() }));
vi.mock("../../voice/speech/speechPlayback", () => ({ stopSpeech: vi.fn() }));
vi.mock("../../conversation/conversationController", () => ({ abortManualSend: vi.fn() }));
vi.mock("../../conversation/proactiveRequest", () => ({ abortProactiveRequest: vi.fn() }));

import { updateSettings } from "../../client/api";
import { abortManualSend } from "../../conversation/conversationController";
import { abortProactiveRequest } from "../../conversation/proactiveRequest";
import { settingsStore } from "../../client/settings/settingsStore";
import { stopSpeech } from "../../voice/speech/speechPlayback";
import { SettingsPage } from "./SettingsPage";

const update = vi.mocked(updateSettings);

function deferred() {
  let resolve!: (value: unknown) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const radio = (name: string) => screen.getByRole("radio", { name: new RegExp(name) }) as HTMLInputElement;
const checkbox = (name: string) => screen.getByRole("checkbox", { name: new RegExp(name) }) as HTMLInputElement;

beforeEach(() => {
  auth.user = { email: "user@example.com" };
  settingsStore.setState({ characterType: "chitose", proactiveEnabled: true, isMuted: false, voiceVolume: 1 });
  update.mockReset();
  vi.mocked(abortManualSend).mockClear();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(cleanup);

describe("character choice", () => {
  it("stops the old character's work, shows the new one at once and keeps it when saved", async () => {
    update.mockResolvedValueOnce({});
    render(<SettingsPage />);
    fireEvent.click(radio("ハル"));
    expect(abortManualSend).toHaveBeenCalled();
    expect(abortProactiveRequest).toHaveBeenCalled();
    expect(stopSpeech).toHaveBeenCalled();
    expect(radio("ハル").checked).toBe(true);
    expect(update).toHaveBeenCalledWith(auth.getToken, { characterType: "haru" });
    await act(async () => {});
    expect(settingsStore.getState().characterType).toBe("haru");
  });

  it("goes back to the previous character when the save fails", async () => {
    update.mockRejectedValueOnce(new Error("offline"));
    render(<SettingsPage />);
    fireEvent.click(radio("虹色まお"));
    expect(radio("虹色まお").checked).toBe(true);
    await act(async () => {});
    expect(radio("チトセ").checked).toBe(true);
    expect(console.warn).toHaveBeenCalledWith("[settings] update failed", expect.any(Error));
  });

  it("undoes a failed first change of two quick ones by restoring the value before it", async () => {
    const first = deferred();
    update.mockReturnValueOnce(first.promise as never).mockResolvedValueOnce({});
    render(<SettingsPage />);
    fireEvent.click(radio("ハル"));
    fireEvent.click(radio("虹色まお"));
    await act(async () => {});
    expect(radio("虹色まお").checked).toBe(true);
    await act(async () => first.reject(new Error("500")));
    expect(radio("チトセ").checked).toBe(true);
  });

  it("shows the default character for a key that is not in the catalogue", () => {
    settingsStore.setState({ characterType: "unknown" });
    render(<SettingsPage />);
    expect(radio("チトセ").checked).toBe(true);
    expect(radio("ハル").checked).toBe(false);
  });

  it.each([
    ["the card", () => fireEvent.click(screen.getByText("チトセ"))],
    ["the radio button", () => fireEvent.click(radio("チトセ"))],
  ])("saves the default character shown for an unknown key when %s is clicked", async (_how, click) => {
    settingsStore.setState({ characterType: "unknown" });
    update.mockResolvedValueOnce({});
    render(<SettingsPage />);
    click();
    expect(update).toHaveBeenCalledTimes(1);
    expect(update).toHaveBeenCalledWith(auth.getToken, { characterType: "chitose" });
    expect(abortManualSend).toHaveBeenCalled();
    await act(async () => {});
    expect(settingsStore.getState().characterType).toBe("chitose");
    expect(radio("チトセ").checked).toBe(true);
  });

  it("sends nothing when the character already chosen is clicked again", () => {
    render(<SettingsPage />);
    fireEvent.click(radio("チトセ"));
    fireEvent.click(screen.getByText("チトセ"));
    expect(update).not.toHaveBeenCalled();
    expect(abortManualSend).not.toHaveBeenCalled();
  });
});

describe("unprompted speech, voice and account", () => {
  it("reverts the unprompted speech switch when the save fails", async () => {
    update.mockRejectedValueOnce(new Error("settings update failed: 500"));
    render(<SettingsPage />);
    fireEvent.click(checkbox("自発的"));
    expect(update).toHaveBeenCalledWith(auth.getToken, { proactiveEnabled: false });
    expect(checkbox("自発的").checked).toBe(false);
    await act(async () => {});
    expect(checkbox("自発的").checked).toBe(true);
  });

  it("changes mute and volume locally without asking the server", () => {
    render(<SettingsPage />);
    fireEvent.click(checkbox("ミュート"));
    expect(settingsStore.getState().isMuted).toBe(true);
    fireEvent.change(screen.getByRole("slider"), { target: { value: "0.35" } });
    expect(settingsStore.getState().voiceVolume).toBeCloseTo(0.35);
    expect(update).not.toHaveBeenCalled();
  });

  it.each([
    [{ email: "user@example.com" }, "user@example.com"],
    [{ email: "" }, "サインイン中"],
    [{}, "サインイン中"],
  ])("account %j shows %s", (user, shown) => {
    auth.user = user;
    render(<SettingsPage />);
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it("signs out on the button and logs the service's error when revoking fails", async () => {
    const failure = new Error("network");
    auth.signOut.mockRejectedValueOnce(failure);
    render(<SettingsPage />);
    fireEvent.click(screen.getByRole("button", { name: "サインアウト" }));
    await act(async () => {});
    expect(auth.signOut).toHaveBeenCalledTimes(1);
    expect(console.warn).toHaveBeenCalledWith("[auth] sign-out failed", failure);
  });
});
