// Kills the real app with SIGKILL while it rewrites its device preferences, then starts it again
// and reads what the browser view's local storage kept. Each round the page writes a numbered
// record over and over (volume n / 1e6, muted when n is odd, microphone off when n is a multiple
// of 3, so a record mixed from two writes shows), and after a random delay the host, its web
// process and its network process (which owns local storage) are killed together. The next
// start must find a whole record, one the app wrote, no older than what the previous start
// found, and the settings store must have taken it up.
import { appPids, freshEnv, waitUntil, type AppEnv } from "./app";
import { DrivenApp } from "./driver";
import { descendants } from "./processTree";
import { median } from "./stats";

export const SETTINGS_KEY = "pavochat.settings";
const WRITE_INTERVAL_MS = 5;
const MAX_BURST = 200;
/** Kills land anywhere from the first write to this long after the last one. */
const SETTLE_MS = 1_500;

export interface SettingsKillFigures {
  kills: number;
  /** Starts that found the last value the page reported before the kill, or a newer one. */
  newest: number;
  /** Starts that found an earlier value of the same round or the value before the round. */
  earlier: number;
  /** Starts that found no record, a corrupt or mixed one, one older than before, or did not start. */
  lost: number;
  /** How far back the earlier values were: writes between the kept one and the last reported. */
  writesBehind: number[];
  /** For earlier values: ms between the page's last reported write and the kill. */
  quietBeforeKillMs: number[];
  problems: string[];
}

interface Found {
  raw: string | null;
  store: { voiceVolume: number; isMuted: boolean; micEnabled: boolean };
  signInShown: boolean;
  errorScreen: boolean;
}

const expected = (n: number) => ({ voiceVolume: n / 1e6, isMuted: n % 2 === 1, micEnabled: n % 3 !== 0 });

/** The record's number, or a reason it is not one the app could have written. */
export function recordNumber(raw: string | null): number | string {
  if (raw === null) return "no record";
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return `not JSON: ${JSON.stringify(raw.slice(0, 80))}`;
  }
  const record = parsed as { state?: Record<string, unknown>; version?: unknown };
  const state = record?.state;
  if (record?.version !== 0 || typeof state !== "object" || state === null) return `not a record: ${raw}`;
  const keys = Object.keys(state).sort().join(",");
  if (keys !== "isMuted,micEnabled,voiceVolume") return `members ${keys}: ${raw}`;
  if (typeof state.voiceVolume !== "number") return `volume is not a number: ${raw}`;
  const n = Math.round(state.voiceVolume * 1e6);
  const want = expected(n);
  if (state.voiceVolume !== want.voiceVolume || state.isMuted !== want.isMuted || state.micEnabled !== want.micEnabled)
    return `mixed from two writes: ${raw}`;
  return n;
}

async function startAndRead(env: AppEnv): Promise<{ app: DrivenApp; found: Found }> {
  const app = await DrivenApp.start(env.env);
  // Started normally: the stored session has been looked up and the sign-in screen is drawn.
  await app.waitFor(`document.querySelector("input[type=email]") || document.querySelector(".error-screen")`, 60_000);
  const found = await app.exec<Found>(`
    const s = window.__selkaStores.settings.getState();
    return { raw: localStorage.getItem(${JSON.stringify(SETTINGS_KEY)}),
             store: { voiceVolume: s.voiceVolume, isMuted: s.isMuted, micEnabled: s.micEnabled },
             signInShown: !!document.querySelector("input[type=email]"),
             errorScreen: !!document.querySelector(".error-screen") };`);
  return { app, found };
}

/** Every process of the running app: the host and the browser view's helpers below it. */
function appProcessTree(home: string): number[] {
  const hosts = appPids(home);
  return [...new Set([...hosts, ...hosts.flatMap(descendants)])];
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** A small deterministic generator, so that a failing seed can be run again. */
function random(seed: number): () => number {
  let s = seed >>> 0 || 1;
  return () => {
    s ^= s << 13;
    s ^= s >>> 17;
    s ^= s << 5;
    return (s >>> 0) / 2 ** 32;
  };
}

export async function killSettingsWrites(
  kills: number,
  seed = Date.now() % 2 ** 31,
  log: (line: string) => void = () => {},
): Promise<SettingsKillFigures> {
  const rnd = random(seed);
  const figures: SettingsKillFigures = {
    kills: 0,
    newest: 0,
    earlier: 0,
    lost: 0,
    writesBehind: [],
    quietBeforeKillMs: [],
    problems: [],
  };
  log(`settings kills: ${kills}, seed ${seed}`);
  const env = freshEnv();
  let app: DrivenApp | undefined;
  // What the previous start found on disk: no later start may find less.
  let floor = 0;
  let next = 1;
  let last: { seen: number; end: number; lastWriteAt: number; killedAt: number } | null = null;
  try {
    for (let round = 0; round <= kills; round++) {
      let started: { app: DrivenApp; found: Found };
      try {
        started = await startAndRead(env);
      } catch (error) {
        figures.lost += 1;
        figures.problems.push(`round ${round}: the app did not start: ${String(error)}`);
        break;
      }
      app = started.app;
      const { found } = started;
      // Until a write has reached the disk, the old state is no record at all (the app's defaults).
      const n = round > 0 && found.raw === null && floor === 0 ? 0 : recordNumber(found.raw);
      const problem = (() => {
        if (round === 0) return found.raw === null ? null : `a fresh profile holds ${found.raw}`;
        if (n === 0) return found.errorScreen || !found.signInShown ? "the app showed its error screen" : null;
        if (typeof n === "string") return n;
        if (n < floor) return `found ${n}, older than ${floor} found by the previous start`;
        if (last && n > last.end) return `found ${n}, never written (the round ended at ${last.end})`;
        if (found.errorScreen || !found.signInShown) return "the app showed its error screen";
        const want = expected(n);
        if (
          found.store.voiceVolume !== want.voiceVolume ||
          found.store.isMuted !== want.isMuted ||
          found.store.micEnabled !== want.micEnabled
        )
          return `the store holds ${JSON.stringify(found.store)}, the record ${found.raw}`;
        return null;
      })();
      if (round > 0 && last) {
        if (problem) {
          figures.lost += 1;
          figures.problems.push(`kill ${round}: ${problem}`);
        } else if ((n as number) >= last.seen) {
          figures.newest += 1;
        } else {
          figures.earlier += 1;
          figures.writesBehind.push(last.seen - (n as number));
          figures.quietBeforeKillMs.push(Math.round(last.killedAt - last.lastWriteAt));
        }
      } else if (problem) {
        figures.problems.push(`start: ${problem}`);
        figures.lost += 1;
      }
      if (typeof n === "number") floor = Math.max(floor, n);
      if (round === kills) break;

      // A burst of writes, and a kill at a random moment during it or while it settles.
      const burst = 1 + Math.floor(rnd() * MAX_BURST);
      const start = next;
      const end = start + burst - 1;
      next = end + 1;
      const delay = Math.floor(rnd() * (burst * WRITE_INTERVAL_MS + SETTLE_MS));
      await app.exec(
        `const store = window.__selkaStores.settings;
         const w = (window.__killRound = { n: 0, at: 0 });
         let n = arguments[0];
         const end = arguments[1];
         const write = () => {
           store.setState({ voiceVolume: n / 1e6, isMuted: n % 2 === 1, micEnabled: n % 3 !== 0 });
           w.n = n; w.at = performance.now();
           if (n++ >= end) clearInterval(timer);
         };
         const timer = setInterval(write, ${WRITE_INTERVAL_MS});
         write();
         return null;`,
        start,
        end,
      );
      await new Promise((r) => setTimeout(r, delay));
      const seen = await app.exec<{ n: number; quietMs: number }>(
        `return { n: window.__killRound.n, quietMs: performance.now() - window.__killRound.at };`,
      );
      const tree = appProcessTree(env.env.HOME!);
      const killedAt = Date.now();
      for (const pid of tree) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
      figures.kills += 1;
      last = { seen: seen.n, end, lastWriteAt: killedAt - seen.quietMs, killedAt };
      await app.quit();
      app = undefined;
      await waitUntil(() => !tree.some(alive), 30_000, "the killed app's processes to go");
      if (round % 10 === 9) log(`  ${round + 1} kills`);
    }
  } finally {
    await app?.quit();
    for (const pid of appPids(env.env.HOME!)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
    env.cleanup();
  }
  return figures;
}

export function describeFigures(f: SettingsKillFigures): string {
  return [
    `settings record: ${f.kills} kills, records lost ${f.lost}; the next start found the newest value ${f.newest} times,`,
    `an earlier one ${f.earlier} times` +
      (f.earlier
        ? ` (median ${median(f.writesBehind)} writes behind, at most ${Math.max(...f.writesBehind)}; ` +
          `median ${median(f.quietBeforeKillMs)} ms, at most ${Math.max(...f.quietBeforeKillMs)} ms after the last write)`
        : ""),
    ...f.problems.map((p) => `  ${p}`),
  ].join("\n");
}
