import { fetchSettings, updateSettings, type TokenProvider } from "../api";
import { settingsStore as appSettingsStore, type ServerSettings, type SettingsStore } from "./settingsStore";

/**
 * Loads the account's settings into the store. A failure still marks the settings as loaded so the
 * avatar and the settings page go on with the values known here; a cancelled load does nothing.
 */
export async function loadServerSettings(
  getToken: TokenProvider,
  signal?: AbortSignal,
  store: SettingsStore = appSettingsStore,
): Promise<void> {
  try {
    const settings = await fetchSettings(getToken, signal);
    if (signal?.aborted) return;
    store.getState().hydrateSettings(settings);
  } catch (error) {
    if (signal?.aborted) return;
    console.warn("[settings] fetch failed", error);
    store.getState().markLoaded();
  }
}

function apply<K extends keyof ServerSettings>(store: SettingsStore, key: K, value: ServerSettings[K]): void {
  const state = store.getState();
  if (key === "proactiveEnabled") state.setProactiveEnabled(value as boolean);
  else state.setCharacterType(value as string);
}

/**
 * Changes one account setting optimistically: the store shows the new value at once and returns to
 * the previous one when the backend refuses.
 */
export async function changeServerSetting<K extends keyof ServerSettings>(
  getToken: TokenProvider,
  key: K,
  value: ServerSettings[K],
  store: SettingsStore = appSettingsStore,
): Promise<void> {
  const previous = store.getState()[key];
  apply(store, key, value);
  try {
    await updateSettings(getToken, { [key]: value });
  } catch (error) {
    console.warn("[settings] update failed", error);
    apply(store, key, previous);
  }
}
