import { useStore } from "zustand";
import { getExcludedApps, setExcludedApps } from "../bridge/privacy";
import { defineStore } from "../store/store";

/** Common password managers, offered while the list does not hold them. */
export const SUGGESTED_APPS = ["KeePassXC", "Bitwarden", "1Password", "Enpass"] as const;

export interface ExcludedAppsState {
  apps: string[];
  /** null until the host has answered. */
  windowsDistinguishable: boolean | null;
  loadError: string | null;
  saveError: string | null;
  isLoaded: boolean;

  load: () => Promise<void>;
  add: (name: string) => Promise<boolean>;
  remove: (name: string) => Promise<void>;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

/**
 * The apps kept out of pictures, mirrored from the host, which keeps and applies the list. Every
 * change is sent whole; on a refusal the list shown stays the one the host has.
 */
export const excludedAppsStore = defineStore<ExcludedAppsState>((set, get) => {
  const save = async (apps: string[]): Promise<boolean> => {
    try {
      set({ apps: await setExcludedApps(apps), saveError: null });
      return true;
    } catch (error) {
      console.warn("[settings] could not save the apps kept out of pictures", error);
      set({ saveError: errorText(error) });
      return false;
    }
  };
  return {
    apps: [],
    windowsDistinguishable: null,
    loadError: null,
    saveError: null,
    isLoaded: false,

    load: async () => {
      try {
        const kept = await getExcludedApps();
        set({
          apps: kept.apps,
          windowsDistinguishable: kept.windowsDistinguishable,
          loadError: kept.loadError,
          isLoaded: true,
        });
      } catch (error) {
        console.warn("[settings] could not read the apps kept out of pictures", error);
        set({ loadError: errorText(error), isLoaded: true });
      }
    },
    add: async (name) => {
      const trimmed = name.trim();
      if (trimmed === "") return false;
      const { apps } = get();
      if (apps.some((app) => app.toLowerCase() === trimmed.toLowerCase())) return true;
      return save([...apps, trimmed]);
    },
    remove: async (name) => {
      await save(get().apps.filter((app) => app !== name));
    },
  };
});

export function useExcludedAppsStore<T>(selector: (state: ExcludedAppsState) => T): T {
  return useStore(excludedAppsStore, selector);
}
