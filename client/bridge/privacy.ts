import { invoke } from "./ipc";

/** The apps kept out of pictures, as the host keeps them on this computer. */
export interface ExcludedApps {
  apps: string[];
  /** False where pictures are of a whole monitor (the desktop portal): the list has no effect. */
  windowsDistinguishable: boolean;
  /** Why the kept list could not be read, if it could not; the list then starts empty. */
  loadError: string | null;
}

export async function getExcludedApps(): Promise<ExcludedApps> {
  return invoke<ExcludedApps>("privacy_get_excluded_apps");
}

/** Replaces the list; resolves with the list as kept (trimmed, duplicates dropped). */
export async function setExcludedApps(apps: string[]): Promise<string[]> {
  const answer = await invoke<{ apps: string[] }>("privacy_set_excluded_apps", { apps });
  return answer.apps;
}
