// Speech playback figures in the real app against the local stack, with real audio output
// (PulseAudio's null sink, tests/support/audio.ts):
//  - answer received → first audio frame, over SENDS spoken answers (median and p95); the first
//    audio frame is the moment the audio thread has rendered past the sound's start
//  - the longest gap between animation frames during each send and its playback, and within the
//    send's own part (Enter until a second after the first audio frame)
//  - viseme activity: the share of frames with an open mouth while speech plays
//  - the browser view's memory before and after each of ROUNDS rounds of PLAYBACKS playbacks, and
//    after as long idle, each settled after a full garbage collection of the page's own
//    (bench/support/webMemory.ts): held memory shows in the first round only, a leak again in
//    every round, and the idle stretches show how far the readings move on their own
// Run: scripts/test-session.sh -- npx vitest run --config bench/vitest.config.ts bench/playback
// (SENDS, PLAYBACKS, ROUNDS, PERF and MIC as below; ALTERNATE=1 shows every other send's change of the view at
// Enter instead of once its request has left, for a comparison in one run)
import { execFileSync } from "node:child_process";
import { afterAll, it } from "vitest";
import { collectionNote, holdSentinel } from "../support/collection";
import { cpuInWindows, startCpuSampler } from "../support/cpuSampler";
import { changeByKind, describeChange, settledWebMemory } from "../support/webMemory";
import { VirtualAudio } from "../../tests/support/audio";
import type { DrivenApp } from "../../tests/support/driver";
import { E2E } from "../../tests/support/fixture";
import { median, quantile } from "../../tests/support/stats";
import { LONGEST_VIEW_HOLD_MS } from "../../conversation/frameHold";

const SENDS = Number(process.env.SENDS ?? 30);
const PLAYBACKS = Number(process.env.PLAYBACKS ?? 100);
// Rounds of PLAYBACKS playbacks, each with its own reading: memory held for reuse is added once,
// a leak again in every round.
const ROUNDS = Number(process.env.ROUNDS ?? 2);
const ALTERNATE = process.env.ALTERNATE === "1";
// PERF=1 samples the CPUs (PERF_CPUS, a perf CPU list, or all) and splits each long frame gap's
// CPU time by process and thread: a page busy with its own work, or waiting on something else.
const PERF = process.env.PERF === "1";
// MIC=0 turns the microphone preference off for the run, which stops the voice detector's context.
const MIC = process.env.MIC !== "0";

const e2e = new E2E();
let app: DrivenApp | undefined;
afterAll(() => e2e.stop());

const ms = (x: number) => `${x.toFixed(1)} ms`;

// In-page probes. The first audio frame: a buffer source's start is followed by polling the
// context's clock until the audio thread has rendered past it (the media element's "playing"
// event stands in for builds that play through an element). Frame gaps and mouth shapes are
// recorded per send, from Enter until the avatar stops talking.
const PROBES = `
  window.__play = [];
  let cur = null;
  document.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey) { cur = { enter: performance.now(), maxGap: 0, frames: 0, open: 0, shapes: {} }; window.__play.push(cur); }
  }, true);
  const realFetch = window.fetch;
  window.fetch = async (input, init) => {
    const url = String(input instanceof Request ? input.url : input);
    const c = cur;
    const res = await realFetch(input, init);
    if (c && url.includes("/api/respond/manual")) {
      c.answer = performance.now();
      const realJson = res.json.bind(res);
      res.json = async () => { const body = await realJson(); c.parsed = performance.now(); return body; };
    }
    return res;
  };
  // A spoken answer read as it streams is parsed with JSON.parse once its last byte is in.
  const realParse = JSON.parse;
  JSON.parse = function (text, reviver) {
    const body = realParse.call(this, text, reviver);
    if (cur && cur.answer && !cur.parsed && typeof text === "string" && text.length > 10000) cur.parsed = performance.now();
    return body;
  };
  const realCreateBuffer = AudioContext.prototype.createBuffer;
  AudioContext.prototype.createBuffer = function (...args) {
    if (cur && cur.answer && !cur.decoded) cur.decoded = performance.now();
    return realCreateBuffer.apply(this, args);
  };
  const mark = (c) => { if (c && c.answer && !c.firstAudio) c.firstAudio = performance.now(); };
  const realStart = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...args) {
    const c = cur, ctx = this.context, at = ctx.currentTime;
    if (c && c.answer && !c.started) { c.started = performance.now(); c.contextState = ctx.state; }
    realStart.apply(this, args);
    const poll = () => (ctx.currentTime > at ? mark(c) : setTimeout(poll, 1));
    poll();
  };
  const realPlay = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function () {
    const c = cur;
    this.addEventListener("playing", () => mark(c), { once: true });
    return realPlay.call(this);
  };
  // When the avatar starts and stops talking: its ticker changes between a timer and animation frames.
  window.__selkaStores.avatarSpeech.subscribe((state, previous) => {
    if (cur && state.talkingCount !== previous.talkingCount) (cur.talk ||= []).push([performance.now(), state.talkingCount]);
  });
  let last = performance.now();
  const frame = (now) => {
    const c = cur;
    if (c && !c.done) {
      if (now - last > c.maxGap) { c.maxGap = now - last; c.maxGapAt = last; }
      // The send's own part: from Enter until a second after the first audio frame.
      if ((!c.firstAudio || last < c.firstAudio + 1000) && now - last > (c.sendGap || 0)) c.sendGap = now - last;
      const { talkingCount, mouth } = window.__selkaStores.avatarSpeech.getState();
      if (talkingCount > 0) { c.frames++; if (mouth !== "closed") c.open++; c.shapes[mouth] = (c.shapes[mouth] || 0) + 1; }
    }
    last = now;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return null;`;

it("speech playback figures", async () => {
  const audio = await VirtualAudio.start();
  e2e.afterAppStops(() => audio.stop());
  app = await e2e.signedIn({ env: audio.env });
  await app.exec(PROBES);
  if (!MIC) await app.exec(`window.__selkaStores.settings.getState().setMicEnabled(false); return null;`);
  const sampler = PERF ? await startCpuSampler(process.env.PERF_CPUS) : undefined;

  for (let i = 0; i < SENDS; i++) {
    // ALTERNATE=1: every other send shows its view's change at Enter, beside the sends as shipped.
    if (ALTERNATE)
      await app.exec(`window.__selkaSendViewHold.set(arguments[0]); return null;`, i % 2 ? 0 : LONGEST_VIEW_HOLD_MS);
    await app.type("textarea.text-field-full", `再生の計測 ${i}\uE007`);
    await app
      .waitFor(
        `window.__play[${i}]?.firstAudio && window.__selkaStores.avatarSpeech.getState().talkingCount === 0`,
        120_000,
      )
      .catch(async (error: unknown) => {
        console.log(
          JSON.stringify(
            await app!.exec(`return [window.__play, window.__selkaStores.avatarSpeech.getState().talkingCount];`),
          ),
        );
        console.log(app!.output.lines.filter((l) => /audio|chat|timing/.test(l)).join("\n"));
        throw error;
      });
    await app.exec(`window.__play[${i}].done = true; return null;`);
  }
  const samples = await sampler?.stop();
  const origin = await app.exec<number>(`return performance.timeOrigin;`);
  const runs = await app.exec<
    Array<{
      enter: number;
      answer: number;
      parsed?: number;
      decoded?: number;
      started?: number;
      firstAudio: number;
      maxGap: number;
      maxGapAt: number;
      sendGap: number;
      talk?: Array<[number, number]>;
      frames: number;
      open: number;
      shapes: object;
    }>
  >(`return window.__play;`);
  const firstAudio = runs.map((r) => r.firstAudio - r.answer);
  const gaps = runs.map((r) => r.maxGap);
  const sendGaps = runs.map((r) => r.sendGap);
  const frames = runs.reduce((n, r) => n + r.frames, 0);
  const open = runs.reduce((n, r) => n + r.open, 0);
  const shapes: Record<string, number> = {};
  for (const r of runs) for (const [k, v] of Object.entries(r.shapes)) shapes[k] = (shapes[k] ?? 0) + (v as number);
  console.log(`speech playback, ${SENDS} spoken answers through a normal send:`);
  console.log(
    `  answer → first audio frame:   median ${ms(median(firstAudio))}, p95 ${ms(quantile(firstAudio, 0.95))}, max ${ms(Math.max(...firstAudio))}`,
  );
  console.log(
    `  longest frame gap per send:   median ${ms(median(gaps))}, p95 ${ms(quantile(gaps, 0.95))}, max ${ms(Math.max(...gaps))} (avatar drawn with software GL)`,
  );
  console.log(
    `    of that, from Enter until 1 s after the first audio frame: median ${ms(median(sendGaps))}, p95 ${ms(quantile(sendGaps, 0.95))}, max ${ms(Math.max(...sendGaps))}`,
  );
  if (ALTERNATE) {
    for (const [label, odd] of [
      ["as shipped", 0],
      ["view changed at Enter", 1],
    ] as const) {
      const these = runs.filter((_, i) => i % 2 === odd);
      console.log(
        `    ${label.padEnd(22)} longest gap median ${ms(median(these.map((r) => r.maxGap)))}, to 1 s after the first audio ${ms(median(these.map((r) => r.sendGap)))}`,
      );
    }
  }
  // In order, so that a slow first send (a cold audio path) shows as such.
  console.log(
    `    each send in order, first audio / longest gap (ms): ${runs.map((r) => `${(r.firstAudio - r.answer).toFixed(0)}/${r.maxGap.toFixed(0)}`).join(" ")}`,
  );
  // When each send's longest gap began, beside its answer and first audio frame (ms after Enter).
  console.log(
    `    each send in order, gap began / answer / first audio (ms after Enter): ${runs.map((r) => `${(r.maxGapAt - r.enter).toFixed(0)}/${(r.answer - r.enter).toFixed(0)}/${(r.firstAudio - r.enter).toFixed(0)}`).join(" ")}`,
  );
  // For each long gap, the nearest change of the avatar's talking, and how many changes the send had.
  const nearest = runs
    .filter((r) => r.maxGap > 300)
    .map((r) => {
      const talk = r.talk ?? [];
      const near = talk.reduce<[number, number] | undefined>(
        (best, t) => (!best || Math.abs(t[0] - r.maxGapAt) < Math.abs(best[0] - r.maxGapAt) ? t : best),
        undefined,
      );
      return near
        ? `${r.maxGap.toFixed(0)}: ${(near[0] - r.maxGapAt).toFixed(0)} ms after its start to ${near[1]} (of ${talk.length})`
        : `${r.maxGap.toFixed(0)}: none`;
    });
  if (nearest.length > 0) console.log(`    gaps over 300 ms, nearest change of talking: ${nearest.join("; ")}`);
  if (samples) {
    // The page's marks on the wall clock, moved onto perf's monotonic clock.
    const toMonotonic = performance.timeOrigin + performance.now() - Number(process.hrtime.bigint()) / 1e6;
    for (const r of runs.filter((x) => x.maxGap > 300)) {
      const from = r.maxGapAt + origin - toMonotonic;
      const top = cpuInWindows(samples, [[from, from + r.maxGap]]).slice(0, 6);
      console.log(
        `    CPU in the ${r.maxGap.toFixed(0)} ms gap: ${top.map(([who, t]) => `${who} ${t.toFixed(0)}`).join(", ")}`,
      );
    }
  }
  // Where the time between the answer and the sound goes, and in which step each send's longest
  // frame gap began.
  // Each send's marks in the order they happened: speech that streams starts before the body is
  // parsed, a whole-answer playback after it.
  const marks = {
    answer: "answer",
    parsed: "body parsed",
    decoded: "first audio buffer made",
    started: "source started",
    firstAudio: "first frame",
  } as const;
  type Mark = keyof typeof marks;
  const ordered = (r: (typeof runs)[number]) =>
    (Object.keys(marks) as Mark[]).filter((k) => r[k] !== undefined).sort((a, b) => r[a]! - r[b]!);
  const steps: Record<string, number[]> = {};
  for (const r of runs) {
    const seq = ordered(r);
    for (let i = 1; i < seq.length; i++) {
      const label = `${marks[seq[i - 1]!]} → ${marks[seq[i]!]}`;
      (steps[label] ??= []).push(r[seq[i]!]! - r[seq[i - 1]!]!);
    }
  }
  for (const [label, xs] of Object.entries(steps)) {
    console.log(`    ${label.padEnd(40)} ${xs.length} sends, median ${ms(median(xs))}, p95 ${ms(quantile(xs, 0.95))}`);
  }
  const gapSteps: Record<string, number> = {};
  for (const r of runs) {
    const seq = ordered(r);
    const before = seq.findIndex((k) => r.maxGapAt < r[k]!);
    const where = before === -1 ? "after the first frame" : `before: ${marks[seq[before]!]}`;
    gapSteps[where] = (gapSteps[where] ?? 0) + 1;
  }
  console.log(`    longest gap began:              ${JSON.stringify(gapSteps)}`);
  console.log(
    `  viseme activity:              ${((100 * open) / Math.max(1, frames)).toFixed(0)} % of ${frames} speaking frames open; shapes ${JSON.stringify(shapes)}`,
  );

  // Memory: PLAYBACKS playbacks of a short phrase, each played to its end, each reading after the
  // engine's own full collection (and a few seconds for freed pages to go back). Each round is
  // followed by the app left idle for as long, with the same reading: the control. Each reading's
  // own provoked collection moves the page's heap by a few MiB either way, so a round of playbacks
  // says something only beside its idle stretch.
  const wav = execFileSync("espeak-ng", ["-v", "ja", "--stdout", "はい、そうです"]).toString("base64");
  const settled = () => settledWebMemory(app!, e2e.home);
  await holdSentinel(app);
  let before = await settled();
  const reading = async (what: string) => {
    const after = await settled();
    console.log(
      `  browser view after ${what}, each reading ${collectionNote(after.waited)} (before: ${collectionNote(before.waited)}): ${describeChange(before.memory, after.memory)}`,
    );
    for (const line of changeByKind(before.memory, after.memory)) console.log(line);
    before = after;
  };
  for (let round = 1; round <= ROUNDS; round++) {
    await holdSentinel(app);
    const start = Date.now();
    for (let i = 0; i < PLAYBACKS; i++) {
      await app.execAsync(
        `await new Promise((done) => window.__selkaSpeech.playLatestAudio({ audioBase64: a[0], audioMimeType: "audio/wav" }, { onEnd: done }));`,
        wav,
      );
    }
    const took = Date.now() - start;
    await reading(`round ${round} of ${PLAYBACKS} playbacks (${(took / 1000).toFixed(0)} s)`);
    await holdSentinel(app);
    await new Promise((r) => setTimeout(r, took));
    await reading(`as long idle (control)`);
  }
});
