import { defineStore } from "../../client/store/store";
import { useStore } from "zustand";

export interface AvatarErrorState {
  /** Why the avatar cannot be shown, or null; every avatar view displays it. */
  error: string | null;
  setError: (error: string | null) => void;
}

export const avatarErrorStore = defineStore<AvatarErrorState>((set) => ({
  error: null,
  setError: (error) => set({ error }),
}));

export function useAvatarError(): string | null {
  return useStore(avatarErrorStore, (s) => s.error);
}
