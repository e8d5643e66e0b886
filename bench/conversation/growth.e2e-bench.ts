// Where the browser view's memory goes over many sends: each step runs N times in one app, each
// reading after a full collection, so the parts of a send can be told apart:
//  - the bridge's frames() alone (the capture command, then the frame's bytes);
//  - the respond request alone, replayed with the body of a real send, its answer parsed;
//  - whole sends from the text field, in two rounds: with N = 100 the first fills the
//    conversation to its 200-message cap and the second runs at the cap;
//  - after the first round and at the end, glibc's malloc_trim(0) called in the web process
//    through gdb: what it gives back was free memory the allocator kept, not live data;
//  - the conversation cleared, then filled again: what the refill does not add again is held for
//    reuse (a high-water mark), not leaked;
//  - beside each reading, the bytes glibc holds for live blocks (malloc_stats through gdb): pages
//    freed and kept by the allocator count in smaps but not there. With SYSTEM_MALLOC=1 WebKit's
//    own allocator hands its allocations to glibc (its "Malloc=1" switch), so that figure covers
//    the engine's allocations too, at the cost of a different allocator from what users run.
// Sends are typed and submitted in the page, so that no WebDriver call per send adds its own.
// Run: N=100 scripts/test-session.sh -- npx vitest run --config bench/vitest.config.ts bench/conversation/growth
import { afterAll, it } from "vitest";
import { liveMallocBytes, mallocTrim } from "../support/allocator";
import { holdSentinel } from "../support/collection";
import { mib } from "../avatar/memory";
import {
  changeByKind,
  describeChange,
  settledWebMemory,
  signedMib,
  webProcesses,
  type WebMemory,
} from "../support/webMemory";
import { appPids } from "../../tests/support/app";
import { E2E } from "../../tests/support/fixture";
import type { DrivenApp } from "../../tests/support/driver";

const N = Number(process.env.N ?? 100);

const e2e = new E2E();
let app: DrivenApp | undefined;
afterAll(() => e2e.stop());

async function settled(app: DrivenApp, home: string): Promise<WebMemory> {
  await holdSentinel(app);
  return (await settledWebMemory(app, home)).memory;
}

// a[0] sends through the text field and Enter, each waited for; fails on a failed send.
const SENDS = `
  const store = window.__selkaStores.conversation;
  const setValue = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  for (let i = 0; i < a[0]; i++) {
    const field = document.querySelector("textarea.text-field-full");
    setValue.call(field, "メッセージ " + i);
    field.dispatchEvent(new Event("input", { bubbles: true }));
    await pause(20);
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    const started = performance.now();
    await pause(20);
    while (store.getState().sendStatus === "sending") {
      if (performance.now() - started > 60000) throw new Error("send " + i + " still sending after 60 s");
      await pause(20);
    }
    if (store.getState().sendStatus === "error") throw new Error("send " + i + " failed");
  }
  return store.getState().messages.length;`;

const REPLAYS = `
  const [url, init] = window.__lastRespond;
  for (let i = 0; i < a[0]; i++) {
    const response = await fetch(url, { method: init.method, headers: init.headers, body: init.body });
    await response.json();
  }
  return null;`;

const webPids = (home: string) => webProcesses(appPids(home)[0]!);

/** Bytes glibc holds for live blocks in the web processes; null when gdb cannot attach. */
const liveMalloc = (home: string) => liveMallocBytes(webPids(home));

it("memory growth by part of a send", async () => {
  app = await e2e.signedIn({ env: process.env.SYSTEM_MALLOC ? { Malloc: "1" } : {} });
  const home = e2e.home;
  // Muted, as in the conversation benchmark's 200 messages: no speech.
  await app.exec(`window.__selkaStores.settings.getState().toggleMuted();
    const fetchFirst = window.fetch;
    window.fetch = (input, init) => {
      if (String(input).includes("/api/respond/manual")) window.__lastRespond = [String(input), init];
      return fetchFirst(input, init);
    };
    return null;`);
  await app.execAsync(SENDS, 3);

  const inPage = (script: string) => () => app!.execAsync(script, N);
  const trim = async () => {
    for (const pid of webPids(home)) {
      const failed = mallocTrim(pid);
      if (failed) console.log(`  (malloc_trim skipped: ${failed})`);
    }
  };
  const clear = () => app!.exec(`window.__selkaStores.conversation.setState({ messages: [] }); return null;`);
  const steps: [string, () => Promise<unknown>][] = [
    [`frames() ×${N}`, inPage(`for (let i = 0; i < a[0]; i++) await window.pavoChatCapture.frames(); return null;`)],
    [`respond request replayed ×${N}`, inPage(REPLAYS)],
    [`sends ×${N}, first round`, inPage(SENDS)],
    ["malloc_trim(0) in the web process", trim],
    [`sends ×${N}, second round`, inPage(SENDS)],
    ["conversation cleared", clear],
    [`sends ×${N} after clearing`, inPage(SENDS)],
    ["malloc_trim(0) in the web process", trim],
  ];
  let last = await settled(app, home);
  let lastLive = liveMalloc(home);
  console.log(`browser view, each reading after a full collection (N = ${N}):`);
  for (const [name, step] of steps) {
    await step();
    const now = await settled(app, home);
    const live = liveMalloc(home);
    const messages = await app.exec<number>(`return window.__selkaStores.conversation.getState().messages.length;`);
    console.log(`  ${name} (${messages} messages kept): ${describeChange(last, now)}`);
    for (const line of changeByKind(last, now)) console.log(`  ${line}`);
    if (live !== null && lastLive !== null)
      console.log(
        `    live malloc blocks: ${mib(lastLive / 1024)} → ${mib(live / 1024)} MiB (${signedMib((live - lastLive) / 1024)})`,
      );
    last = now;
    lastLive = live;
  }
});
