import { createStore } from "zustand/vanilla";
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
export const navigationStore = createStore<NavigationState>()((set) => ({
  current: "home",
  go: (tab) => set({ current: tab }),
}));

export function useNavigationStore<T>(selector: (state: NavigationState) => T): T {
  return useStore(navigationStore, selector);
}

/** Puts the store back to its first value; for tests. */
export function resetNavigationStore(): void {
  navigationStore.setState({ current: "home" });
}
