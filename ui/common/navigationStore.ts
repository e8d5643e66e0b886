import { defineStore } from "../../client/store/store";
import { useStore } from "zustand";

export type TabKey = "home" | "settings";

/** The tabs of the header bar, in the order shown. */
export const TABS: readonly { key: TabKey; label: string }[] = [
  { key: "home", label: "Home" },
  { key: "settings", label: "Settings" },
];

export interface NavigationState {
  current: TabKey;
  go: (tab: TabKey) => void;
}

// Not persisted: every start begins on the home view.
export const navigationStore = defineStore<NavigationState>((set) => ({
  current: "home",
  go: (tab) => set({ current: tab }),
}));

export function useNavigationStore<T>(selector: (state: NavigationState) => T): T {
  return useStore(navigationStore, selector);
}
