import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";

export interface AvatarErrorState {
  /** Why the avatar cannot be shown, or null; every avatar view displays it. */
  error: string | null;
  setError: (error: string | null) => void;
}

export const avatarErrorStore = createStore<AvatarErrorState>()((set) => ({
  error: null,
  setError: (error) => set({ error }),
}));

export function useAvatarError(): string | null {
  return useStore(avatarErrorStore, (s) => s.error);
}

/** Puts the store back to its first value; for tests. */
export function resetAvatarErrorStore(): void {
  avatarErrorStore.setState({ error: null });
}
