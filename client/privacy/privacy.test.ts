import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc } from "../bridge/testIpc";
import { excludedAppsStore } from "./excludedAppsStore";
import { PRIVACY_STORAGE_KEY, createPrivacyStore, readShowLookSign } from "./privacyStore";

const frame = (bytes: number[]) => ({
  imageBytes: new Uint8Array(bytes),
  mimeType: "image/jpeg",
  capturedAt: "2026-01-01T00:00:00.000Z",
});

describe("privacy store", () => {
  it("keeps the last picture with its time and purpose, counting every look", () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      const store = createPrivacyStore(undefined);
      vi.setSystemTime(new Date("2026-01-01T09:00:00.000Z"));
      store.getState().noteLook([frame([1]), frame([2])], "manual");
      vi.setSystemTime(new Date("2026-01-01T09:00:15.000Z"));
      store.getState().noteLook([frame([3])], "proactive");
      store.getState().noteLook([], "proactive");
      const { lookCount, lastPicture } = store.getState();
      expect(lookCount).toBe(2);
      expect(lastPicture).toMatchObject({ kind: "proactive", takenAt: Date.parse("2026-01-01T09:00:15.000Z") });
      expect(Array.from(lastPicture!.imageBytes)).toEqual([3]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("forgets the picture on sign-out and keeps none until the next sign-in", () => {
    const store = createPrivacyStore(undefined);
    store.getState().noteLook([frame([1])], "manual");
    store.getState().endSession();
    expect(store.getState().lastPicture).toBeNull();
    // A capture that was in flight at sign-out still lights the sign but is not kept.
    store.getState().noteLook([frame([2])], "proactive");
    expect(store.getState()).toMatchObject({ lastPicture: null, lookCount: 2 });
    store.getState().beginSession();
    store.getState().noteLook([frame([3])], "manual");
    expect(Array.from(store.getState().lastPicture!.imageBytes)).toEqual([3]);
  });

  it("keeps the look sign's switch in its own record, on by default", () => {
    const storage = window.localStorage;
    storage.clear();
    storage.setItem("pavochat.settings", '{"state":{"isMuted":true},"version":0}');
    expect(createPrivacyStore(storage).getState().showLookSign).toBe(true);
    createPrivacyStore(storage).getState().setShowLookSign(false);
    expect(JSON.parse(storage.getItem(PRIVACY_STORAGE_KEY)!)).toEqual({ showLookSign: false });
    expect(storage.getItem("pavochat.settings")).toBe('{"state":{"isMuted":true},"version":0}');
    expect(createPrivacyStore(storage).getState().showLookSign).toBe(false);
    for (const broken of ["{", "null", '{"showLookSign":"no"}']) {
      storage.setItem(PRIVACY_STORAGE_KEY, broken);
      expect(readShowLookSign(storage)).toBe(true);
    }
    storage.clear();
  });
});

describe("apps kept out of pictures", () => {
  let ipc: FakeIpc;
  let kept: string[];
  beforeEach(() => {
    kept = [];
    ipc = new FakeIpc().install();
    ipc.commands.set("privacy_get_excluded_apps", () => ({
      apps: kept,
      windowsDistinguishable: true,
      loadError: null,
    }));
    ipc.commands.set("privacy_set_excluded_apps", (args) => {
      const apps = (args?.apps as string[]).map((a) => a.trim());
      if (apps.some((a) => a.includes("\n"))) throw "an app name holds control characters";
      kept = apps;
      return { apps: kept };
    });
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
  });
  afterEach(() => {
    // eslint-disable-next-line no-restricted-syntax -- removes the fake host runtime this test installed
    delete window.__SELKA_IPC__;
    vi.restoreAllMocks();
  });

  it("loads the host's list and sends every change whole", async () => {
    kept = ["KeePassXC"];
    await excludedAppsStore.getState().load();
    expect(excludedAppsStore.getState()).toMatchObject({ apps: ["KeePassXC"], windowsDistinguishable: true });

    expect(await excludedAppsStore.getState().add("  Bitwarden ")).toBe(true);
    // The same name in another case is already there; nothing is sent.
    expect(await excludedAppsStore.getState().add("keepassxc")).toBe(true);
    expect(await excludedAppsStore.getState().add("   ")).toBe(false);
    await excludedAppsStore.getState().remove("KeePassXC");
    expect(excludedAppsStore.getState().apps).toEqual(["Bitwarden"]);
    expect(ipc.calls.filter((c) => c.cmd === "privacy_set_excluded_apps").map((c) => c.args)).toEqual([
      { apps: ["KeePassXC", "Bitwarden"] },
      { apps: ["Bitwarden"] },
    ]);
  });

  it("keeps the host's list on a refused change and says why", async () => {
    await excludedAppsStore.getState().add("KeePassXC");
    expect(await excludedAppsStore.getState().add("bad\nname")).toBe(false);
    expect(excludedAppsStore.getState()).toMatchObject({
      apps: ["KeePassXC"],
      saveError: "an app name holds control characters",
    });
    expect(kept).toEqual(["KeePassXC"]);
  });
});
