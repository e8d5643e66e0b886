import { defineStore } from "../../client/store/store";
import { useStore } from "zustand";

export interface WipeState {
  isWipe: boolean;
  setWipe: (enabled: boolean) => Promise<void>;
}

// The layout swaps only after the host has transformed the window, so the compact layout never
// shows in a large framed window or the other way round.
export const wipeStore = defineStore<WipeState>((set) => ({
  isWipe: false,
  setWipe: async (enabled) => {
    try {
      await window.pavoChatWindow?.setWipeMode(enabled);
    } catch (error) {
      console.warn("[wipe] window transform failed", error);
      return;
    }
    set({ isWipe: enabled });
  },
}));

export function useWipeStore<T>(selector: (state: WipeState) => T): T {
  return useStore(wipeStore, selector);
}
