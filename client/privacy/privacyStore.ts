import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { registerStore } from "../store/store";
import type { ScreenFrame } from "../bridge/types";
import { browserStorage } from "../settings/settingsStore";

/** What a picture was taken for. */
export type LookKind = "manual" | "proactive";

/** The last picture that left the app. Held in memory only; never written anywhere. */
export interface LastPicture {
  imageBytes: Uint8Array;
  mimeType: string;
  /** Milliseconds since the epoch. */
  takenAt: number;
  kind: LookKind;
}

export interface PrivacyState {
  lastPicture: LastPicture | null;
  /** Counts the pictures taken since the page loaded; the look sign lights when it grows. */
  lookCount: number;
  /** Whether the look sign shows at all; a device preference, on by default. */
  showLookSign: boolean;
  /** False between sign-out and the next sign-in: pictures are then not kept. */
  keepsPictures: boolean;

  noteLook: (frames: ScreenFrame[], kind: LookKind) => void;
  setShowLookSign: (show: boolean) => void;
  beginSession: () => void;
  endSession: () => void;
}

/** The look sign's preference, kept apart from the settings record. */
export const PRIVACY_STORAGE_KEY = "pavochat.privacy";

export function readShowLookSign(storage: Storage | undefined): boolean {
  try {
    const text = storage?.getItem(PRIVACY_STORAGE_KEY);
    if (text == null) return true;
    const record: unknown = JSON.parse(text);
    if (typeof record === "object" && record !== null) {
      const { showLookSign } = record as { showLookSign?: unknown };
      if (typeof showLookSign === "boolean") return showLookSign;
    }
  } catch {
    // An unreadable record counts as absent.
  }
  return true;
}

function writeShowLookSign(storage: Storage | undefined, show: boolean): void {
  try {
    storage?.setItem(PRIVACY_STORAGE_KEY, JSON.stringify({ showLookSign: show }));
  } catch (error) {
    console.warn("[settings] could not save the look sign preference", error);
  }
}

export function createPrivacyStore(storage: Storage | undefined = browserStorage()) {
  return createStore<PrivacyState>()((set, get) => ({
    lastPicture: null,
    lookCount: 0,
    showLookSign: readShowLookSign(storage),
    keepsPictures: true,

    noteLook: (frames, kind) => {
      const frame = frames[0];
      if (!frame) return;
      set((state) => ({
        lookCount: state.lookCount + 1,
        lastPicture: get().keepsPictures
          ? { imageBytes: frame.imageBytes, mimeType: frame.mimeType, takenAt: Date.now(), kind }
          : null,
      }));
    },
    setShowLookSign: (show) => {
      writeShowLookSign(storage, show);
      set({ showLookSign: show });
    },
    beginSession: () => set({ keepsPictures: true }),
    endSession: () => set({ keepsPictures: false, lastPicture: null }),
  }));
}

export type PrivacyStore = ReturnType<typeof createPrivacyStore>;

/** The UI layer's privacy state, created when the main script loads. */
export const privacyStore: PrivacyStore = createPrivacyStore();
registerStore(privacyStore);

export function usePrivacyStore<T>(selector: (state: PrivacyState) => T): T {
  return useStore(privacyStore, selector);
}
