import { beforeEach, describe, expect, it, vi } from "vitest";

vi.mock("../api", () => ({ fetchSettings: vi.fn(), updateSettings: vi.fn() }));

import { fetchSettings, updateSettings } from "../api";
import { CHARACTERS, CHARACTER_KEYS, getCharacter } from "./characters";
import { changeServerSetting, loadServerSettings } from "./serverSettings";
import { createSettingsStore, SETTINGS_STORAGE_KEY } from "./settingsStore";

const token = async () => "t";

beforeEach(() => {
  localStorage.clear();
  vi.mocked(fetchSettings).mockReset();
  vi.mocked(updateSettings).mockReset();
});

function devicePreferencesFrom(record: string | null) {
  if (record !== null) localStorage.setItem(SETTINGS_STORAGE_KEY, record);
  const { voiceVolume, isMuted, micEnabled, proactiveEnabled, characterType, isLoaded } =
    createSettingsStore(localStorage).getState();
  return { voiceVolume, isMuted, micEnabled, proactiveEnabled, characterType, isLoaded };
}

const FIRST = { voiceVolume: 1, isMuted: false, micEnabled: true };

describe("restoring the device preferences", () => {
  it.each([
    ["no record", null, FIRST],
    ["an unparsable record", "{not json", FIRST],
    [
      "a record of another version",
      '{"state":{"voiceVolume":0.2,"isMuted":true,"micEnabled":false},"version":1}',
      FIRST,
    ],
    ["a record without state", '{"version":0}', FIRST],
    ["a record whose state is not an object", '{"state":"x","version":0}', FIRST],
    ["a JSON value that is not an object", "42", FIRST],
    [
      "a current record",
      '{"state":{"voiceVolume":0.3,"isMuted":true,"micEnabled":false},"version":0}',
      { voiceVolume: 0.3, isMuted: true, micEnabled: false },
    ],
    [
      "a volume stored as text",
      '{"state":{"voiceVolume":"0.3","isMuted":true,"micEnabled":false},"version":0}',
      { voiceVolume: 1, isMuted: true, micEnabled: false },
    ],
    [
      "flags of the wrong type",
      '{"state":{"voiceVolume":0.5,"isMuted":"yes","micEnabled":0},"version":0}',
      { voiceVolume: 0.5, isMuted: false, micEnabled: true },
    ],
    [
      "a volume out of range, used unchanged",
      '{"state":{"voiceVolume":1.5},"version":0}',
      { ...FIRST, voiceVolume: 1.5 },
    ],
    ["a record without a version", '{"state":{"isMuted":true}}', { ...FIRST, isMuted: true }],
  ])("%s", (_case, record, expected) => {
    expect(devicePreferencesFrom(record)).toEqual({
      ...expected,
      proactiveEnabled: true,
      characterType: "chitose",
      isLoaded: false,
    });
  });
});

describe("settings store", () => {
  it("rewrites the whole record after every update, and the next start sees it", () => {
    const store = createSettingsStore(localStorage);
    store.getState().toggleMuted();
    expect(JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY)!)).toEqual({
      state: { voiceVolume: 1, isMuted: true, micEnabled: true },
      version: 0,
    });
    store.getState().setCharacterType("mao");
    store.getState().setProactiveEnabled(false);
    const record = JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY)!);
    expect(record).toEqual({ state: { voiceVolume: 1, isMuted: true, micEnabled: true }, version: 0 });
    expect(createSettingsStore(localStorage).getState().isMuted).toBe(true);
  });

  it.each([
    [1.7, 1],
    [-0.2, 0],
    [0.45, 0.45],
    [0, 0],
  ])("setVoiceVolume(%s) stores %s", (volume, stored) => {
    const store = createSettingsStore(localStorage);
    store.getState().setVoiceVolume(volume);
    expect(store.getState().voiceVolume).toBe(stored);
    expect(JSON.parse(localStorage.getItem(SETTINGS_STORAGE_KEY)!).state.voiceVolume).toBe(stored);
  });

  it("hydrates both server settings and the loaded flag in one notification", () => {
    const store = createSettingsStore(localStorage);
    const observer = vi.fn();
    store.subscribe(observer);
    store.getState().hydrateSettings({ proactiveEnabled: false, characterType: "unknown-key" });
    expect(observer).toHaveBeenCalledTimes(1);
    expect(store.getState()).toMatchObject({ proactiveEnabled: false, characterType: "unknown-key", isLoaded: true });
  });

  it("keeps working when the storage refuses writes", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const storage = {
      getItem: () => null,
      setItem: () => {
        throw new Error("quota");
      },
    } as unknown as Storage;
    const store = createSettingsStore(storage);
    store.getState().setMicEnabled(false);
    expect(store.getState().micEnabled).toBe(false);
    expect(warn).toHaveBeenCalled();
  });
});

describe("character catalogue", () => {
  it("lists the three characters in order", () => {
    expect(CHARACTER_KEYS).toEqual(["haru", "mao", "chitose"]);
    expect(CHARACTERS.map((c) => c.modelPath)).toEqual([
      "./live2d/haru/haru_greeter_t05.model3.json",
      "./live2d/mao/mao_pro.model3.json",
      "./live2d/chitose/chitose.model3.json",
    ]);
  });

  it.each([
    ["mao", "mao"],
    ["haru", "haru"],
    ["chitose", "chitose"],
    ["robot", "chitose"],
    ["", "chitose"],
    [undefined, "chitose"],
    [null, "chitose"],
  ])("lookup of %s gives %s", (key, expected) => {
    expect(getCharacter(key).key).toBe(expected);
  });
});

describe("server settings", () => {
  it("hydrates the store with a loaded answer", async () => {
    const store = createSettingsStore(localStorage);
    vi.mocked(fetchSettings).mockResolvedValue({ proactiveEnabled: false, characterType: "haru" });
    await loadServerSettings(token, new AbortController().signal, store);
    expect(store.getState()).toMatchObject({ proactiveEnabled: false, characterType: "haru", isLoaded: true });
  });

  it("logs a failed load, marks the settings loaded and keeps the values", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createSettingsStore(localStorage);
    const failure = new Error("settings fetch failed: 500");
    vi.mocked(fetchSettings).mockRejectedValue(failure);
    await loadServerSettings(token, new AbortController().signal, store);
    expect(warn).toHaveBeenCalledExactlyOnceWith("[settings] fetch failed", failure);
    expect(store.getState()).toMatchObject({ proactiveEnabled: true, characterType: "chitose", isLoaded: true });
  });

  it("does nothing when the load is cancelled", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createSettingsStore(localStorage);
    const controller = new AbortController();
    vi.mocked(fetchSettings).mockImplementation(async () => {
      controller.abort();
      throw new DOMException("aborted", "AbortError");
    });
    await loadServerSettings(token, controller.signal, store);
    expect(warn).not.toHaveBeenCalled();
    expect(store.getState().isLoaded).toBe(false);
  });

  it("changes a setting at once and sends only that member", async () => {
    const store = createSettingsStore(localStorage);
    let seenDuringRequest: string | undefined;
    vi.mocked(updateSettings).mockImplementation(async () => {
      seenDuringRequest = store.getState().characterType;
      return {};
    });
    await changeServerSetting(token, "characterType", "mao", store);
    expect(seenDuringRequest).toBe("mao");
    expect(updateSettings).toHaveBeenCalledExactlyOnceWith(token, { characterType: "mao" });
    expect(store.getState().characterType).toBe("mao");
  });

  it("reverts a refused change and logs it", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const store = createSettingsStore(localStorage);
    const failure = new Error("settings update failed: 400");
    vi.mocked(updateSettings).mockRejectedValue(failure);
    await changeServerSetting(token, "proactiveEnabled", false, store);
    expect(store.getState().proactiveEnabled).toBe(true);
    expect(warn).toHaveBeenCalledExactlyOnceWith("[settings] update failed", failure);
  });
});
