import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc } from "../../client/bridge/testIpc";
import { privacyStore } from "../../client/privacy/privacyStore";
import { HeaderBar } from "../shell/HeaderBar";
import { IDLE_LABEL, LOOK_SIGN_MS, LOOKED_LABEL, LookSign } from "./LookSign";
import {
  ADD_APP_LABEL,
  ExcludedAppsEditor,
  LAST_PICTURE_LABEL,
  LastPictureView,
  LookSignSwitch,
} from "./PrivacySettings";

const frame = {
  imageBytes: new Uint8Array([0xff, 0xd8]),
  mimeType: "image/jpeg",
  capturedAt: "2026-01-01T00:00:00.000Z",
};
const look = (kind: "manual" | "proactive") => act(() => privacyStore.getState().noteLook([frame], kind));

beforeEach(() => {
  window.localStorage.clear();
});
afterEach(cleanup);

describe("look sign", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("lights for a moment on every look, naming what it was for", () => {
    render(<LookSign />);
    const eye = () => screen.getByRole("img", { name: /画面/ });
    expect(eye().getAttribute("aria-label")).toBe(IDLE_LABEL);
    expect(eye().dataset.lit).toBe("false");

    look("manual");
    expect(eye().getAttribute("aria-label")).toBe(`${LOOKED_LABEL}（メッセージのため）`);
    expect(eye().dataset.lit).toBe("true");
    act(() => {
      vi.advanceTimersByTime(LOOK_SIGN_MS);
    });
    expect(eye().dataset.lit).toBe("false");

    look("proactive");
    act(() => {
      vi.advanceTimersByTime(LOOK_SIGN_MS - 1);
    });
    // A second look while lit keeps it lit for a full period from then.
    look("proactive");
    act(() => {
      vi.advanceTimersByTime(LOOK_SIGN_MS - 1);
    });
    expect(eye().getAttribute("aria-label")).toBe(`${LOOKED_LABEL}（自発発話のため）`);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(eye().dataset.lit).toBe("false");
  });

  it("sits in the header bar and disappears when switched off in the settings", () => {
    render(
      <>
        <HeaderBar />
        <LookSignSwitch />
      </>,
    );
    expect(screen.getByRole("img", { name: IDLE_LABEL })).toBeTruthy();
    const box = screen.getByRole("checkbox", { name: /目のしるし/ }) as HTMLInputElement;
    expect(box.checked).toBe(true);
    fireEvent.click(box);
    expect(screen.queryByRole("img", { name: /画面/ })).toBeNull();
    expect(privacyStore.getState().showLookSign).toBe(false);
  });
});

describe("last picture", () => {
  // jsdom has no object URLs; these stand-ins name each picture in turn.
  beforeEach(() => {
    let n = 0;
    Object.assign(URL, { createObjectURL: vi.fn(() => `blob:picture-${++n}`), revokeObjectURL: vi.fn() });
  });
  afterEach(() => {
    Reflect.deleteProperty(URL, "createObjectURL");
    Reflect.deleteProperty(URL, "revokeObjectURL");
  });

  it("shows the picture that left the app with its purpose, and nothing after sign-out", () => {
    render(<LastPictureView />);
    const region = screen.getByRole("region", { name: LAST_PICTURE_LABEL });
    expect(region.querySelector("img")).toBeNull();
    look("proactive");
    const img = screen.getByRole("img", { name: LAST_PICTURE_LABEL }) as HTMLImageElement;
    expect(img.getAttribute("src")).toBe("blob:picture-1");
    expect(region.textContent).toContain("自発発話のため");
    look("manual");
    expect((screen.getByRole("img", { name: LAST_PICTURE_LABEL }) as HTMLImageElement).getAttribute("src")).toBe(
      "blob:picture-2",
    );
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:picture-1");
    act(() => privacyStore.getState().endSession());
    expect(region.querySelector("img")).toBeNull();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:picture-2");
  });
});

describe("apps kept out of pictures", () => {
  let ipc: FakeIpc;
  let kept: string[];
  let distinguishable: boolean;
  beforeEach(() => {
    kept = [];
    distinguishable = true;
    ipc = new FakeIpc().install();
    ipc.commands.set("privacy_get_excluded_apps", () => ({
      apps: kept,
      windowsDistinguishable: distinguishable,
      loadError: null,
    }));
    ipc.commands.set("privacy_set_excluded_apps", (args) => {
      kept = args?.apps as string[];
      return { apps: kept };
    });
  });
  afterEach(() => {
    // eslint-disable-next-line no-restricted-syntax -- removes the fake host runtime this test installed
    delete window.__SELKA_IPC__;
  });

  it("starts empty with suggestions, adds a name on Enter and removes it again", async () => {
    render(<ExcludedAppsEditor />);
    await act(async () => {});
    expect(screen.queryByRole("list")).toBeNull();
    expect(screen.getByRole("button", { name: "+ KeePassXC" })).toBeTruthy();

    const field = screen.getByRole("textbox", { name: ADD_APP_LABEL }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "  xterm " } });
    await act(async () => {
      fireEvent.keyDown(field, { key: "Enter" });
    });
    expect(kept).toEqual(["xterm"]);
    expect(field.value).toBe("");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "+ KeePassXC" }));
    });
    expect(screen.getAllByRole("listitem").map((item) => item.firstChild?.textContent)).toEqual(["xterm", "KeePassXC"]);
    expect(screen.queryByRole("button", { name: "+ KeePassXC" })).toBeNull();

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "xterm を外す" }));
    });
    expect(kept).toEqual(["KeePassXC"]);
    expect(screen.queryByRole("note")).toBeNull();
  });

  it("says plainly where windows cannot be told apart", async () => {
    distinguishable = false;
    render(<ExcludedAppsEditor />);
    await act(async () => {});
    expect(screen.getByRole("note").textContent).toMatch(/見分けられない/);
  });
});
