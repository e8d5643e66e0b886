// Tells when the page's JavaScript engine has run a full garbage collection, for memory readings
// that should not count garbage. WebKitGTK's release builds offer no way to force one from
// outside, so the readings prove one happened: a sentinel object that was alive through the whole
// measured stretch (and so is old, out of reach of a young-generation collection) is released,
// and its finalizer runs only once a full collection has swept it. A busy signed-in page can go
// a minute without one; then a light, steady stream of small short-lived objects provokes it,
// and stops as soon as it ran, so that the next reading finds its garbage collected as well.
import type { DrivenApp } from "../../tests/support/driver";

/** Keeps a sentinel alive in the page from now on; call before the stretch being measured. */
export async function holdSentinel(app: DrivenApp): Promise<void> {
  await app.exec(`
    window.__collections ??= { swept: 0, registry: new FinalizationRegistry(() => { window.__collections.swept += 1; }) };
    window.__sentinel = { born: performance.now(), payload: new Array(64).fill(0) };
    window.__collections.registry.register(window.__sentinel, "sentinel");
    return null;`);
}

export interface Collection {
  /** Seconds from the release of the sentinel to its finalizer; null when none ran in time. */
  seconds: number | null;
  /** Whether small garbage had to provoke the collection. */
  provoked: boolean;
}

/**
 * Releases the sentinel and waits until a full collection has swept it: first `idleMs` of
 * waiting, then with small garbage made every 50 ms, up to `limitMs` in all.
 */
export async function awaitFullCollection(app: DrivenApp, idleMs = 20_000, limitMs = 90_000): Promise<Collection> {
  const swept = await app.exec<number>(`window.__sentinel = null; return window.__collections.swept;`);
  const start = Date.now();
  let provoked = false;
  try {
    while (Date.now() - start < limitMs) {
      await new Promise((r) => setTimeout(r, 1_000));
      if ((await app.exec<number>(`return window.__collections.swept;`)) > swept)
        return { seconds: (Date.now() - start) / 1000, provoked };
      if (!provoked && Date.now() - start >= idleMs) {
        provoked = true;
        await app.exec(`window.__churn = setInterval(() => {
          let keep = null; for (let i = 0; i < 500; i++) keep = { i, next: keep, data: new Array(64).fill(i) };
        }, 50); return null;`);
      }
    }
    return { seconds: null, provoked };
  } finally {
    if (provoked) await app.exec(`clearInterval(window.__churn); return null;`);
  }
}

export const collectionNote = ({ seconds, provoked }: Collection) =>
  seconds === null
    ? "no full collection seen within the limit"
    : `after a full collection (${seconds.toFixed(0)} s${provoked ? ", provoked" : ""})`;
