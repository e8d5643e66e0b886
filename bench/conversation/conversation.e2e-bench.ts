// Conversation figures in the real app against the local stack:
//  - Enter → the user's bubble painted (two animation frames after it entered the DOM)
//  - Enter → the respond request leaving (screen capture included)
//  - answer received → first audio frame (the audio thread past the buffer source's start)
//  - the capture command alone, next to the page's whole capture (command, then the bytes)
//  - the browser view's memory after 200 messages (settled: after a garbage collection), and
//    live audio contexts and memory after 100 speech playbacks.
// Run: scripts/test-session.sh -- npx vitest run --config bench/vitest.config.ts
import { afterAll, it } from "vitest";
import { median } from "../../tests/support/stats";
import { collectionNote, holdSentinel } from "../support/collection";
import { webProcessPss as webProcessPssOf } from "../../tests/support/processTree";
import { changeByKind, describeChange, settledWebMemory } from "../support/webMemory";
import type { Stack } from "../../tests/localstack/stack";
import { appPids, freshEnv, killApps, type AppEnv } from "../../tests/support/app";
import { DrivenApp } from "../../tests/support/driver";
import { dismissWelcome, signInWithPassword, startDefaultStack } from "../../tests/support/e2e";

const SENDS = Number(process.env.SENDS ?? 15);
const MESSAGES = Number(process.env.MESSAGES ?? 200);
const PLAYBACKS = Number(process.env.PLAYBACKS ?? 100);
const CAPTURES = Number(process.env.CAPTURES ?? 15);

let stack: Stack | undefined;
let env: AppEnv | undefined;
let app: DrivenApp | undefined;
afterAll(async () => {
  await app?.quit();
  if (env) killApps(env.env.HOME!);
  env?.cleanup();
  await stack?.stop();
});

/** PSS in MiB of every WebKitWebProcess of this app instance. */
const webProcessPss = (home: string) => webProcessPssOf(appPids(home)[0]!);

const stats = (xs: number[]) =>
  `${median(xs).toFixed(1)} / ${Math.min(...xs).toFixed(1)} / ${Math.max(...xs).toFixed(1)} ms`;

/**
 * The capture as the page can reach it, each way in turn so that all share the machine's load:
 * the command answering base64 (parsed, not decoded), the command answering a frame URL (the
 * capture alone, no image crossing), and the bridge's frames() (that command, then the bytes
 * fetched), beside the old way (the base64 answer decoded into bytes).
 */
async function captureFigures(app: DrivenApp): Promise<number> {
  const t = await app.execAsync<Record<string, number[]>>(
    `
    const ipc = window.__SELKA_IPC__;
    const decode = (b64) => { const s = atob(b64); const out = new Uint8Array(s.length); for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i); return out; };
    const t = { text: [], url: [], frames: [], oldFrames: [] };
    const time = async (list, f) => { const at = performance.now(); await f(); list.push(performance.now() - at); };
    for (let i = 0; i < a[0]; i++) {
      await time(t.text, () => ipc.invoke("capture_frames"));
      await time(t.url, async () => { const [f] = await ipc.invoke("capture_frame_urls"); await fetch(f.url); });
      await time(t.frames, () => window.pavoChatCapture.frames());
      await time(t.oldFrames, async () => (await ipc.invoke("capture_frames")).map((f) => decode(f.imageBase64)));
    }
    return t;`,
    CAPTURES,
  );
  console.log(`screen capture from the page, ${CAPTURES} runs each (median / min / max):`);
  console.log(`  capture_frames (base64 answer):    ${stats(t.text!)}`);
  console.log(`  capture_frame_urls (command alone): ${stats(t.url!)}`);
  console.log(`  frames() (URL, then bytes fetched):  ${stats(t.frames!)}`);
  console.log(`  old frames() (base64 decoded):      ${stats(t.oldFrames!)}`);
  return median(t.url!);
}

it("conversation figures", async () => {
  stack = await startDefaultStack();
  env = freshEnv();
  app = await DrivenApp.start(env.env);
  await signInWithPassword(app);
  await dismissWelcome(app);

  // In-page probes: the Enter key, the bubble's paint, the request leaving, the answer arriving
  // and the first audio frame.
  await app.exec(`
    window.__bench = [];
    let cur = null;
    document.addEventListener("keydown", (e) => { if (e.key === "Enter" && !e.shiftKey) { cur = { enter: performance.now() }; window.__bench.push(cur); } }, true);
    new MutationObserver(() => {
      if (!cur || cur.painted) return;
      const bubbles = document.querySelectorAll(".bubble-user");
      if (bubbles.length && !cur.inDom) { cur.inDom = performance.now(); const c = cur; requestAnimationFrame(() => requestAnimationFrame(() => { c.painted = performance.now(); })); }
    }).observe(document.body, { childList: true, subtree: true });
    // The capture as the send sees it: when it asks, and when the frames are in the page.
    const capture = window.pavoChatCapture;
    const realFrames = capture.frames.bind(capture);
    capture.frames = async () => {
      const c = cur;
      if (c && !c.captureAsked) c.captureAsked = performance.now();
      const frames = await realFrames();
      if (c && !c.captured) c.captured = performance.now();
      return frames;
    };
    const realFetch = window.fetch;
    window.fetch = async (input, init) => {
      const url = String(input instanceof Request ? input.url : input);
      const c = cur;
      if (c && url.includes("/api/respond/manual")) c.request = performance.now();
      const res = await realFetch(input, init);
      if (c && url.includes("/api/respond/manual")) c.answer = performance.now();
      return res;
    };
    // Speech plays from a buffer source: its first audio frame is when the audio thread has
    // rendered past the moment it was started.
    const realStart = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...args) {
      const c = cur, ctx = this.context, at = ctx.currentTime;
      realStart.apply(this, args);
      const poll = () => (ctx.currentTime > at ? c && !c.firstAudio && (c.firstAudio = performance.now()) : setTimeout(poll, 1));
      poll();
    };
    return null;`);

  for (let i = 0; i < SENDS; i++) {
    await app.type("textarea.text-field-full", `ベンチマーク ${i}\uE007`);
    await app.waitFor(
      `window.__bench[${i}] && window.__bench[${i}].firstAudio && window.__selkaStores.avatarSpeech.getState().talkingCount === 0`,
      60_000,
    );
  }
  const runs = await app.exec<Array<Record<string, number>>>(`return window.__bench;`);
  const captureAlone = await captureFigures(app);
  const paint = runs.map((r) => r.painted! - r.enter!);
  const leave = runs.map((r) => r.request! - r.enter!);
  const audio = runs.map((r) => r.firstAudio! - r.answer!);
  console.log(`manual send, ${SENDS} runs (median / min / max):`);
  console.log(
    `  Enter → user bubble painted:   ${median(paint).toFixed(1)} / ${Math.min(...paint).toFixed(1)} / ${Math.max(...paint).toFixed(1)} ms`,
  );
  console.log(
    `  Enter → request leaving:       ${median(leave).toFixed(1)} / ${Math.min(...leave).toFixed(1)} / ${Math.max(...leave).toFixed(1)} ms (capture included)`,
  );
  console.log(`  of which beyond the capture command alone: ${(median(leave) - captureAlone).toFixed(1)} ms (medians)`);
  const step = (from: string, to: string) => median(runs.map((r) => r[to]! - r[from]!)).toFixed(1);
  console.log(
    `    Enter → capture asked ${step("enter", "captureAsked")} ms, capture in the send ${step("captureAsked", "captured")} ms, frames in → request leaving ${step("captured", "request")} ms (medians)`,
  );
  console.log(
    `  answer → first audio frame:    ${median(audio).toFixed(1)} / ${Math.min(...audio).toFixed(1)} / ${Math.max(...audio).toFixed(1)} ms`,
  );

  // Memory after 200 messages: muted sends, so no speech, through the real request path.
  await holdSentinel(app);
  const before = await settledWebMemory(app, env.env.HOME!);
  await holdSentinel(app);
  await app.exec(`window.__selkaStores.settings.getState().toggleMuted(); return null;`);
  let count = await app.exec<number>(`return window.__selkaStores.conversation.getState().messages.length;`);
  while (count < MESSAGES) {
    await app.type("textarea.text-field-full", `メッセージ ${count}\uE007`).catch((error: unknown) => {
      console.log(`typing message ${count} failed; the app's last lines:\n${app!.output.lines.slice(-40).join("\n")}`);
      throw error;
    });
    await app.waitFor(`window.__selkaStores.conversation.getState().sendStatus !== "sending"`, 60_000);
    count = await app.exec<number>(`return window.__selkaStores.conversation.getState().messages.length;`);
  }
  await new Promise((r) => setTimeout(r, 3_000));
  const after200 = webProcessPss(env.env.HOME!);
  const settled200 = await settledWebMemory(app, env.env.HOME!);
  console.log(
    `browser view after ${count} messages (the store keeps the last 200), each reading ${collectionNote(settled200.waited)} (before: ${collectionNote(before.waited)}): ${describeChange(before.memory, settled200.memory)}; PSS right after the last message ${after200.toFixed(1)} MiB`,
  );
  for (const line of changeByKind(before.memory, settled200.memory)) console.log(line);

  // 100 playbacks of a short WAV, counting audio contexts that are still open.
  await app.exec(`window.__selkaStores.settings.getState().toggleMuted(); return null;`);
  await app.exec(`
    const Real = window.AudioContext;
    window.__liveContexts = 0;
    window.AudioContext = class extends Real {
      constructor(...a) { super(...a); window.__liveContexts++; }
      close() { window.__liveContexts--; return super.close(); }
    };
    const rate = 16000, n = rate / 5, buf = new ArrayBuffer(44 + n * 2), v = new DataView(buf);
    const w = (o, s) => [...s].forEach((ch, i) => v.setUint8(o + i, ch.charCodeAt(0)));
    w(0, "RIFF"); v.setUint32(4, 36 + n * 2, true); w(8, "WAVEfmt "); v.setUint32(16, 16, true); v.setUint16(20, 1, true);
    v.setUint16(22, 1, true); v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true);
    v.setUint16(34, 16, true); w(36, "data"); v.setUint32(40, n * 2, true);
    for (let i = 0; i < n; i++) v.setInt16(44 + i * 2, Math.sin(i / 8) * 8000, true);
    let s = ""; new Uint8Array(buf).forEach((b) => (s += String.fromCharCode(b)));
    window.__wav = btoa(s);
    return null;`);
  const memBefore = webProcessPss(env.env.HOME!);
  for (let i = 0; i < PLAYBACKS; i++) {
    await app.execAsync(`await new Promise((done) => window.__selkaSpeech.playLatestAudio(
      { audioBase64: window.__wav, audioMimeType: "audio/wav", text: "" }, { onEnd: done }));`);
  }
  await new Promise((r) => setTimeout(r, 2_000));
  const live = await app.exec<number>(`return window.__liveContexts;`);
  console.log(
    `after ${PLAYBACKS} playbacks: ${live} audio context(s) still open; browser view PSS ${memBefore.toFixed(1)} → ${webProcessPss(env.env.HOME!).toFixed(1)} MiB`,
  );
});
