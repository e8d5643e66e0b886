import { defineStore } from "../store/store";

/**
 * How long the screen capture and each backend request may take before they count as failed. A
 * backend or host that accepts a request and never answers would otherwise leave a send "sending"
 * for good, with the input locked. The limits are generous: answers and transcription include
 * speech synthesis and recognition on the backend.
 */
export interface TimeLimits {
  /** `/api/respond/manual` and `/api/respond/proactive`. */
  answerMs: number;
  /** `/api/transcribe`. */
  transcriptionMs: number;
  /** Reading and changing `/api/settings`. */
  settingsMs: number;
  /** One `frames` call of the capture bridge. */
  captureMs: number;
}

export const DEFAULT_TIME_LIMITS: Readonly<TimeLimits> = Object.freeze({
  answerMs: 60_000,
  transcriptionMs: 60_000,
  settingsMs: 10_000,
  captureMs: 10_000,
});

const timeLimitsStore = defineStore<{ limits: Readonly<TimeLimits> }>(() => ({ limits: DEFAULT_TIME_LIMITS }));

export function timeLimits(): Readonly<TimeLimits> {
  return timeLimitsStore.getState().limits;
}

/** Shortens (or lengthens) limits so tests need not wait a minute; the rest keep their values. */
export function setTimeLimitsForTests(change: Partial<TimeLimits>): void {
  timeLimitsStore.setState((state) => ({ limits: { ...state.limits, ...change } }));
}

/**
 * Runs `work` with a signal that is aborted when the caller's signal is, or when `ms` have passed.
 * A time-out fails with the platform's "TimeoutError" (naming what took too long), exactly as a
 * network failure would, also when the work itself cannot be aborted (a capture in the host): its
 * late result is dropped. A caller's cancellation passes its own reason through unchanged.
 */
export async function withTimeLimit<T>(
  what: string,
  ms: number,
  signal: AbortSignal | undefined,
  work: (signal: AbortSignal) => Promise<T>,
): Promise<T> {
  const controller = new AbortController();
  const cancel = () => controller.abort(signal?.reason);
  if (signal?.aborted) cancel();
  else signal?.addEventListener("abort", cancel, { once: true });

  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      const timeout = new DOMException(`${what} timed out after ${ms} ms`, "TimeoutError");
      controller.abort(timeout);
      reject(timeout);
    }, ms);
  });
  try {
    return await Promise.race([work(controller.signal), expired]);
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", cancel);
  }
}
