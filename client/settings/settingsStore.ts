import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import type { ServerSettings } from "../api";
import { registerStore } from "../store/store";
import { DEFAULT_CHARACTER_KEY } from "./characters";

export type { ServerSettings };

export interface SettingsState {
  proactiveEnabled: boolean;
  voiceVolume: number;
  isMuted: boolean;
  micEnabled: boolean;
  /** A catalogue key as the server sent it; look it up with `getCharacter`, which falls back. */
  characterType: string;
  /** The first server settings fetch has ended, successfully or not. */
  isLoaded: boolean;

  setProactiveEnabled: (enabled: boolean) => void;
  setVoiceVolume: (volume: number) => void;
  hydrateSettings: (settings: ServerSettings) => void;
  markLoaded: () => void;
  toggleMuted: () => void;
  setMicEnabled: (enabled: boolean) => void;
  setCharacterType: (key: string) => void;
}

export const SETTINGS_STORAGE_KEY = "pavochat.settings";
const RECORD_VERSION = 0;

type DevicePreferences = Pick<SettingsState, "voiceVolume" | "isMuted" | "micEnabled">;

export const INITIAL_SETTINGS = Object.freeze({
  proactiveEnabled: true,
  voiceVolume: 1,
  isMuted: false,
  micEnabled: true,
  characterType: DEFAULT_CHARACTER_KEY,
  isLoaded: false,
});

/**
 * Reads the device preferences kept on this computer. A record that is unreadable or of another
 * version counts as absent; a member of the wrong type keeps its first value.
 */
export function readDevicePreferences(storage: Storage | undefined): DevicePreferences {
  const preferences: DevicePreferences = {
    voiceVolume: INITIAL_SETTINGS.voiceVolume,
    isMuted: INITIAL_SETTINGS.isMuted,
    micEnabled: INITIAL_SETTINGS.micEnabled,
  };
  let record: unknown;
  try {
    const text = storage?.getItem(SETTINGS_STORAGE_KEY);
    if (text == null) return preferences;
    record = JSON.parse(text);
  } catch {
    return preferences;
  }
  if (typeof record !== "object" || record === null) return preferences;
  const { state, version } = record as { state?: unknown; version?: unknown };
  if (typeof version === "number" && version !== RECORD_VERSION) return preferences;
  if (typeof state !== "object" || state === null || Array.isArray(state)) return preferences;
  const stored = state as Record<string, unknown>;
  // A stored volume is used as it stands; only the slider's own changes are clamped.
  if (typeof stored.voiceVolume === "number") preferences.voiceVolume = stored.voiceVolume;
  if (typeof stored.isMuted === "boolean") preferences.isMuted = stored.isMuted;
  if (typeof stored.micEnabled === "boolean") preferences.micEnabled = stored.micEnabled;
  return preferences;
}

function writeDevicePreferences(storage: Storage | undefined, state: SettingsState): void {
  if (!storage) return;
  const record = {
    state: { voiceVolume: state.voiceVolume, isMuted: state.isMuted, micEnabled: state.micEnabled },
    version: RECORD_VERSION,
  };
  try {
    storage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify(record));
  } catch (error) {
    // A full or unavailable storage must not stop the preference from taking effect now.
    console.warn("[settings] could not save device preferences", error);
  }
}

/** The page's local storage, or nothing where it cannot be used. */
export function browserStorage(): Storage | undefined {
  try {
    return typeof window === "undefined" ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

export function clampVolume(volume: number): number {
  return Math.min(1, Math.max(0, volume));
}

/** Creates a settings store bound to a storage; the app uses the one `settingsStore` below. */
export function createSettingsStore(storage: Storage | undefined = browserStorage()) {
  const store = createStore<SettingsState>()((set) => ({
    ...INITIAL_SETTINGS,
    ...readDevicePreferences(storage),

    setProactiveEnabled: (enabled) => set({ proactiveEnabled: enabled }),
    setVoiceVolume: (volume) => set({ voiceVolume: clampVolume(volume) }),
    hydrateSettings: (settings) =>
      // Taken exactly as received: the character lookup falls back for an unknown key.
      set({ proactiveEnabled: settings.proactiveEnabled, characterType: settings.characterType, isLoaded: true }),
    markLoaded: () => set({ isLoaded: true }),
    toggleMuted: () => set((state) => ({ isMuted: !state.isMuted })),
    setMicEnabled: (enabled) => set({ micEnabled: enabled }),
    setCharacterType: (key) => set({ characterType: key }),
  }));
  store.subscribe((state) => writeDevicePreferences(storage, state));
  return store;
}

export type SettingsStore = ReturnType<typeof createSettingsStore>;

/** The settings of the whole UI layer, created when the main script loads. */
export const settingsStore: SettingsStore = createSettingsStore();
registerStore(settingsStore);

export function useSettingsStore<T>(selector: (state: SettingsState) => T): T {
  return useStore(settingsStore, selector);
}
