import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settingsStore } from "../../client/settings/settingsStore";
import { avatarErrorStore } from "./avatarErrorStore";
import type { AvatarStage } from "./avatarStage";
import { AvatarView } from "./AvatarView";

function fakeStage() {
  return {
    attach: vi.fn(async () => undefined),
    detach: vi.fn(),
    setLayout: vi.fn(),
    requestModel: vi.fn(async () => undefined),
  } as unknown as AvatarStage & Record<"attach" | "detach" | "setLayout" | "requestModel", ReturnType<typeof vi.fn>>;
}

beforeEach(() => {
  settingsStore.setState({ isLoaded: false, characterType: "haru" });
});
afterEach(cleanup);

describe("AvatarView", () => {
  it("attaches its box, and requests the character only once the settings are loaded", () => {
    const stage = fakeStage();
    const { unmount } = render(<AvatarView stage={stage} scaleMultiplier={1.25} />);
    const box = screen.getByRole("img", { name: "avatar" });
    expect(stage.attach).toHaveBeenCalledWith(box);
    expect(stage.requestModel).not.toHaveBeenCalled();

    act(() => settingsStore.setState({ isLoaded: true }));
    expect(stage.setLayout).toHaveBeenLastCalledWith(0, 1.08 * 1.25);
    expect(stage.requestModel).toHaveBeenLastCalledWith("./live2d/haru/haru_greeter_t05.model3.json", "standard");

    // An unknown key falls back to chitose.
    act(() => settingsStore.setState({ characterType: "nobody" }));
    expect(stage.setLayout).toHaveBeenLastCalledWith(0.03, 1.5 * 1.25);
    expect(stage.requestModel).toHaveBeenLastCalledWith("./live2d/chitose/chitose.model3.json", "legacy");

    unmount();
    expect(stage.detach).toHaveBeenCalledWith(box);
  });

  it("shows the avatar error inside the box", () => {
    render(<AvatarView stage={fakeStage()} />);
    expect(screen.getByRole("img", { name: "avatar" }).textContent).toBe("");
    act(() => avatarErrorStore.getState().setError("Live2D モデル読み込み失敗: Error: 404"));
    expect(screen.getByRole("img", { name: "avatar" }).textContent).toBe("Live2D モデル読み込み失敗: Error: 404");
  });
});
