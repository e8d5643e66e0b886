// Tells when the page's JavaScript engine has run a full garbage collection, for memory readings
// that should not count garbage. WebKitGTK's release builds offer no way to force one from
// outside, and a burst of garbage to provoke one keeps its own pages resident, so the readings
// wait for the engine's own idle-time collection and prove it happened: a sentinel object that
// was alive through the whole measured stretch (and so is old, out of reach of a young-generation
// collection) is released, and its finalizer runs only once a full collection has swept it.
import type { DrivenApp } from "../../tests/support/driver";

/** Keeps a sentinel alive in the page from now on; call before the stretch being measured. */
export async function holdSentinel(app: DrivenApp): Promise<void> {
  await app.exec(`
    window.__collections ??= { swept: 0, registry: new FinalizationRegistry(() => { window.__collections.swept += 1; }) };
    window.__sentinel = { born: performance.now(), payload: new Array(64).fill(0) };
    window.__collections.registry.register(window.__sentinel, "sentinel");
    return null;`);
}

/**
 * Releases the sentinel and waits until a full collection has swept it, polling every second up
 * to `limitMs`. Answers the seconds waited, or null when no full collection ran in that time.
 */
export async function awaitFullCollection(app: DrivenApp, limitMs = 60_000): Promise<number | null> {
  const swept = await app.exec<number>(`window.__sentinel = null; return window.__collections.swept;`);
  const start = Date.now();
  while (Date.now() - start < limitMs) {
    await new Promise((r) => setTimeout(r, 1_000));
    if ((await app.exec<number>(`return window.__collections.swept;`)) > swept) return (Date.now() - start) / 1000;
  }
  return null;
}

export const collectionNote = (waited: number | null) =>
  waited === null ? "no full collection seen within the limit" : `after a full collection (${waited.toFixed(0)} s)`;
