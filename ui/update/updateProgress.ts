// Download progress of the update notice: bytes so far against the announced size.
import type { DownloadEvent } from "../../client/bridge/updater";

export interface DownloadProgressState {
  received: number;
  total: number | null;
  /** 0–100, or null while the size is unknown (an indefinite bar). */
  progress: number | null;
}

export const initialProgress: DownloadProgressState = { received: 0, total: null, progress: null };

export function applyDownloadEvent(state: DownloadProgressState, event: DownloadEvent): DownloadProgressState {
  switch (event.event) {
    case "Started": {
      const total = event.data?.contentLength ?? null;
      return { received: 0, total, progress: total ? 0 : null };
    }
    case "Progress": {
      const received = state.received + event.data.chunkLength;
      const progress = state.total ? Math.min(100, (received / state.total) * 100) : state.progress;
      return { ...state, received, progress };
    }
    default:
      return { ...state, progress: 100 };
  }
}
