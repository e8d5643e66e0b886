import { defineStore } from "../../client/store/store";
import { useStore } from "zustand";
import type { MouthShape } from "../lipsync/lipSync";

export interface AvatarSpeechState {
  /** Playbacks that have begun and not yet ended. */
  talkingCount: number;
  mouth: MouthShape;
  incTalking: () => void;
  decTalking: () => void;
  setMouth: (mouth: MouthShape) => void;
}

// Every set() hands zustand a fresh object, so observers hear each update, also one that writes
// the mouth shape it already had; the avatar view relies on that to redraw once per frame.
export const avatarSpeechStore = defineStore<AvatarSpeechState>((set) => ({
  talkingCount: 0,
  mouth: "closed",
  incTalking: () => set((s) => ({ talkingCount: s.talkingCount + 1 })),
  // A playback may end without having begun (say, its data could not be decoded), so the count
  // must not go negative.
  decTalking: () =>
    set((s) => {
      const talkingCount = Math.max(0, s.talkingCount - 1);
      return talkingCount === 0 ? { talkingCount, mouth: "closed" } : { talkingCount };
    }),
  setMouth: (mouth) => set({ mouth }),
}));

export function useAvatarSpeech<T>(selector: (state: AvatarSpeechState) => T): T {
  return useStore(avatarSpeechStore, selector);
}
