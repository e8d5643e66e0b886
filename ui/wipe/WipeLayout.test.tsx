import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc } from "../../client/bridge/testIpc";
import type { WipeMenuOptions } from "../../client/bridge/types";
import { settingsStore } from "../../client/settings/settingsStore";
import { navigationStore } from "../common/navigationStore";
import { WipeLayout } from "./WipeLayout";
import { wipeStore } from "./wipeStore";

let ipc: FakeIpc;
let menus: WipeMenuOptions[];
let transforms: Array<{ enabled: boolean; tab: string }>;

beforeEach(() => {
  ipc = new FakeIpc().install();
  wipeStore.setState({ isWipe: true });
  settingsStore.setState({ isMuted: false, isLoaded: false });
  menus = [];
  transforms = [];
  window.pavoChatWindow = {
    setWipeMode: vi.fn(async (enabled: boolean) => {
      // The tab in force when the host is asked to restore the window.
      transforms.push({ enabled, tab: navigationStore.getState().current });
    }),
    setWipeMenuMode: vi.fn(async () => undefined),
    quit: vi.fn(async () => undefined),
    popupWipeMenu: vi.fn(async (options: WipeMenuOptions) => {
      menus.push(options);
    }),
  };
});
afterEach(() => {
  cleanup();
  delete window.pavoChatWindow;
  // eslint-disable-next-line no-restricted-syntax -- removes the fake host runtime this test installed
  delete window.__SELKA_IPC__;
});

const rightClick = (target: Element) => fireEvent.contextMenu(target);

describe("wipe layout", () => {
  it("draws the avatar, a drag region over it and the compact input", () => {
    render(<WipeLayout />);
    const area = screen.getByTestId("avatar-area");
    expect(area.querySelector("[role=img][aria-label=avatar]")).not.toBeNull();
    expect(area.querySelector(".wipe-drag-region")).not.toBeNull();
    expect(area.contains(screen.getByRole("textbox"))).toBe(false);
    // The look sign sits in the area's corner.
    expect(area.querySelector(".wipe-look-sign[role=img]")).not.toBeNull();
  });

  it("starts a window drag from the region with the primary button only", async () => {
    render(<WipeLayout />);
    fireEvent.mouseDown(screen.getByTestId("wipe-drag-region"), { button: 2 });
    fireEvent.mouseDown(screen.getByTestId("wipe-drag-region"), { button: 0 });
    await act(async () => undefined);
    expect(ipc.calls).toEqual([{ cmd: "plugin:window|start_dragging", args: {} }]);
  });

  it("opens the native menu on a right-click outside text fields, with the mute label of the moment", () => {
    render(<WipeLayout />);
    expect(rightClick(screen.getByTestId("wipe-drag-region"))).toBe(false);
    expect(menus.map((m) => m.muteLabel)).toEqual(["ミュート"]);
    // The text field keeps the browser view's editing menu.
    expect(rightClick(screen.getByRole("textbox"))).toBe(true);
    expect(menus).toHaveLength(1);

    act(() => menus[0]!.onToggleMute());
    expect(settingsStore.getState().isMuted).toBe(true);
    rightClick(screen.getByTestId("avatar-area"));
    expect(menus.map((m) => m.muteLabel)).toEqual(["ミュート", "ミュート解除"]);
  });

  it.each([
    ["onExitWipe", "home"],
    ["onOpenSettings", "settings"],
  ] as const)("%s leaves wipe mode on the %s tab, chosen before the window is restored", async (action, tab) => {
    render(<WipeLayout />);
    rightClick(screen.getByTestId("wipe-drag-region"));
    await act(async () => menus[0]![action]());
    expect(transforms).toEqual([{ enabled: false, tab }]);
    expect(wipeStore.getState().isWipe).toBe(false);
    expect(navigationStore.getState().current).toBe(tab);
  });

  it("quits through the bridge and stops listening once unmounted", () => {
    const { unmount } = render(<WipeLayout />);
    rightClick(screen.getByTestId("wipe-drag-region"));
    menus[0]!.onQuit();
    expect(window.pavoChatWindow!.quit).toHaveBeenCalledTimes(1);
    unmount();
    expect(rightClick(document.body)).toBe(true);
    expect(menus).toHaveLength(1);
  });
});
