// The updater and process services of the host, as the update notice uses them: check for an
// update, download and install it with progress events, release it, restart.
import { invoke, listen } from "./ipc";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data?: Record<string, never> };

export interface UpdateHandle {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string;
  /** Downloads, verifies and installs the update; `onEvent` sees the download's progress. */
  downloadAndInstall(onEvent: (event: DownloadEvent) => void, options?: { timeout?: number }): Promise<void>;
  /** Releases the update on the host side. */
  close(): Promise<void>;
}

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string;
}

const DOWNLOAD_EVENT = "updater://download";

function handleFor(meta: UpdateMetadata): UpdateHandle {
  return {
    ...meta,
    async downloadAndInstall(onEvent, options = {}) {
      const unlisten = await listen(DOWNLOAD_EVENT, (payload) => {
        const p = payload as { rid?: unknown } & DownloadEvent;
        if (p && p.rid === meta.rid) onEvent({ event: p.event, data: p.data } as DownloadEvent);
      });
      try {
        await invoke("plugin:updater|download_and_install", { rid: meta.rid, timeout: options.timeout });
      } finally {
        await unlisten().catch(() => undefined);
      }
    },
    async close() {
      await invoke("plugin:resources|close", { rid: meta.rid });
    },
  };
}

/** Asks the update channel; answers null when there is no newer version. */
export async function checkForUpdate(options: { timeout?: number } = {}): Promise<UpdateHandle | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", { timeout: options.timeout });
  return meta ? handleFor(meta) : null;
}

export { restartProcess } from "./hostObjects";
