// Where a send's preparation spends its time, in the real app against the local stack: the same
// muted send under page styles that each switch one kind of drawing off, typed through WebDriver
// or submitted from inside the page, taken in turn so that all share the machine's load, beside
// the capture taken alone in the same page.
//  - Enter → request leaving, split into: Enter → capture asked, capture asked → the host's
//    answer in the page, the frame's bytes fetched, frames in → request leaving
//  - Enter → the user's bubble painted, and the longest gap between animation frames from Enter
//    until the send is done, with the time after Enter when that gap began
// A variant that is much faster than "as shipped" names drawing work that the capture's answer
// waits behind on the page's main thread. The host's capture trace splits the answer itself into
// its steps (bridge in, worker, grab, encode, store, main thread, bridge out), alone and in a send.
// Run: scripts/test-session.sh -- npx vitest run --config bench/vitest.config.ts bench/conversation/sendcost
// (ROUNDS=n sends per variant, 8 by default; VARIANTS=variant names separated by semicolons;
// PERF=1 adds the split of the capture's CPU time by thread; GAPS=0 measures without the frame
// gap probe, which makes the page composite every frame)
import { afterAll, it } from "vitest";
import { readdirSync } from "node:fs";
import { setPriority } from "node:os";
import { median } from "../../tests/support/stats";
import { cpuInWindows, startCpuSampler } from "../support/cpuSampler";
import { comm, cpuSeconds, descendants, parentPid, webProcesses } from "../../tests/support/processTree";
import { appPids } from "../../tests/support/app";
import type { DrivenApp } from "../../tests/support/driver";
import { switchProactiveOff } from "../../tests/support/e2e";
import { E2E } from "../../tests/support/fixture";
import { LONGEST_VIEW_HOLD_MS } from "../../conversation/frameHold";

const ROUNDS = Number(process.env.ROUNDS ?? 8);
// PERF=1 samples every CPU with perf during the rounds and splits each capture's CPU time by
// process and thread: what ran beside the capture's worker while it grabbed and encoded.
const PERF = process.env.PERF === "1";
// GAPS=0 leaves out the longest frame gap: the probe asks for every animation frame, and on
// software GL each one makes the browser view composite the window (about 20 ms of CPU), which
// then shares the cores with the capture being measured.
const GAPS = process.env.GAPS !== "0";

const NO_BLUR =
  "*, *::before, *::after { backdrop-filter: none !important; -webkit-backdrop-filter: none !important; }";
const NO_ANIMATION = "*, *::before, *::after { animation: none !important; transition: none !important; }";
const ALL_OFF = `${NO_BLUR} ${NO_ANIMATION} .message-area, canvas { visibility: hidden !important; }`;
// Each variant: the page style, whether the send is typed through WebDriver (key events made by
// the automation in the host's process) or set and submitted from inside the page, and whether
// the processes that draw (the web process, the network process and the X server) run at nice 10
// for the send, leaving the host's capture worker the cores: if the capture's steps then take as
// long as alone, what slows them in a send is the cores they share with the drawing.
// `before` names a step of the send put back where it was before a lever moved it: the token asked
// for after the capture (see PROBES), the view's change for the send shown at Enter, or both.
const ALL_VARIANTS: Record<string, { css: string; typed: boolean; niced?: boolean; before?: string }> = {
  "as shipped": { css: "", typed: true },
  "token asked after the capture": { css: "", typed: true, before: "token" },
  "view changed at Enter": { css: "", typed: true, before: "view" },
  "no backdrop blur": { css: NO_BLUR, typed: true },
  "no CSS animation or transition": { css: NO_ANIMATION, typed: true },
  "message area not drawn": { css: ".message-area { visibility: hidden !important; }", typed: true },
  // Which part of the message area's drawing a send waits for.
  "bubbles flat (no shadow, square)": {
    css: ".bubble { box-shadow: none !important; border-radius: 0 !important; }",
    typed: true,
  },
  "bubbles square": { css: ".bubble { border-radius: 0 !important; }", typed: true },
  "bubbles without shadow": { css: ".bubble { box-shadow: none !important; }", typed: true },
  "bubbles' text not drawn": { css: ".bubble { color: transparent !important; }", typed: true },
  "message area not scrollable": { css: ".message-area { overflow: hidden !important; }", typed: true },
  "thinking indicator hidden": { css: ".thinking { visibility: hidden !important; }", typed: true },
  "all three off, avatar hidden": { css: ALL_OFF, typed: true },
  // Candidate levers on the list's drawing.
  "new bubble not animated": { css: ".bubble { animation: none !important; }", typed: true },
  "message area contained": { css: ".message-area { contain: strict; }", typed: true },
  "thinking dots stepped": {
    css: ".thinking-dot { animation-timing-function: step-end !important; }",
    typed: true,
  },
  "as shipped, Enter from the page": { css: "", typed: false },
  "view changed at Enter, Enter from the page": { css: "", typed: false, before: "view" },
  "token after the capture, Enter from the page": { css: "", typed: false, before: "token" },
  "both as before, Enter from the page": { css: "", typed: false, before: "token view" },
  "both as before": { css: "", typed: true, before: "token view" },
  "all off, Enter from the page": { css: ALL_OFF, typed: false },
  "as shipped, drawing at nice 10": { css: "", typed: true, niced: true },
};
// VARIANTS="as shipped;all off, Enter from the page" runs only those, for a shorter run.
const ONLY = process.env.VARIANTS?.split(";").map((v) => v.trim());
const VARIANTS = Object.fromEntries(Object.entries(ALL_VARIANTS).filter(([name]) => !ONLY || ONLY.includes(name)));
if (Object.keys(VARIANTS).length === 0)
  throw new Error(`VARIANTS names none of: ${Object.keys(ALL_VARIANTS).join(", ")}`);

// The process's thread ids; none once it has ended.
function threads(pid: number): string[] {
  try {
    return readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
}

// Every thread of the process, since Linux keeps a nice value per thread.
function renice(pid: number, nice: number) {
  for (const tid of threads(pid)) {
    try {
      setPriority(Number(tid), nice);
    } catch {
      // the thread has ended
    }
  }
}

// The X server of this session: a child of one of this process's ancestors.
function xServer(): number | undefined {
  for (let pid = process.pid; pid > 1; pid = parentPid(pid)) {
    const found = descendants(pid).find((p) => comm(p) === "Xvfb");
    if (found) return found;
  }
  return undefined;
}

// The text set as the user's typing would set it, drawn, then Enter on the field.
const ENTER_IN_PAGE = `
  const field = document.querySelector("textarea.text-field-full");
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(field, a[0]);
  field.dispatchEvent(new Event("input", { bubbles: true }));
  await new Promise((r) => setTimeout(r, 300));
  field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));`;

const e2e = new E2E();
let app: DrivenApp | undefined;
afterAll(() => e2e.stop());

// Marks of the send in flight: Enter, the capture asked, the frame's bytes asked for (the host's
// answer has been handled by then) and in, the request leaving, the user's bubble painted (two
// animation frames after it entered the DOM), and the longest gap between animation frames.
const PROBES = `
  window.__send = [];
  let cur = null;
  document.addEventListener("keydown", (e) => { if (e.key === "Enter" && !e.shiftKey) { cur = { enter: performance.now(), maxGap: 0 }; window.__send.push(cur); } }, true);
  new MutationObserver(() => {
    if (!cur || cur.inDom) return;
    const bubbles = document.querySelectorAll(".bubble-user");
    if (bubbles.length > (window.__bubbles || 0)) { cur.inDom = performance.now(); const c = cur; requestAnimationFrame(() => requestAnimationFrame(() => { c.painted = performance.now(); })); }
  }).observe(document.body, { childList: true, subtree: true });
  const capture = window.pavoChatCapture;
  const realFrames = capture.frames.bind(capture);
  capture.frames = () => { const c = cur; const p = realFrames(); if (c && !c.asked) { c.asked = performance.now(); c.frames = p; } return p; };
  // The send's token asked for only once the pictures are in, as before it was asked during the capture.
  window.__before = "";
  const conversation = window.__selkaStores.conversation;
  const realGetToken = conversation.getState().getToken;
  conversation.setState({
    getToken: async () => {
      const c = cur;
      if (window.__before.includes("token") && c?.frames) await c.frames.catch(() => undefined);
      return realGetToken();
    },
  });
  const realFetch = window.fetch;
  window.fetch = async (input, init) => {
    const url = String(input instanceof Request ? input.url : input);
    const c = window.__alone ?? cur;
    if (c && url.includes("/__frames/") && !c.answered) c.answered = performance.now();
    if (c && url.includes("/api/respond/manual")) c.request = performance.now();
    return realFetch(input, init);
  };
  // The frame's bytes are in when the app's own read of the body resolves; reading a clone here
  // would add a second read to the path being measured.
  for (const read of ["arrayBuffer", "blob"]) {
    const real = Response.prototype[read];
    Response.prototype[read] = async function () {
      const body = await real.call(this);
      const c = window.__alone ?? cur;
      if (c && this.url.includes("/__frames/") && !c.bytes) c.bytes = performance.now();
      return body;
    };
  }
  let last = performance.now();
  const frame = (now) => {
    const c = cur;
    if (c && !c.done && now - last > c.maxGap) { c.maxGap = now - last; c.gapFrom = last; }
    last = now;
    requestAnimationFrame(frame);
  };
  if (arguments[0]) requestAnimationFrame(frame);
  // A constructed sheet: the page's Content-Security-Policy refuses inline <style> elements.
  window.__variantSheet = new CSSStyleSheet();
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, window.__variantSheet];
  return null;`;

it("where a send's preparation spends its time", async () => {
  app = await e2e.signedIn({ env: { SELKA_TRACE_CAPTURE: "1" } });
  await app.exec(`window.__selkaStores.settings.getState().toggleMuted(); return null;`);
  await switchProactiveOff(app);
  await app.exec(PROBES, GAPS);

  // One send first, so that the character's model and the first answer are not in any figure.
  await app.type("textarea.text-field-full", `準備\uE007`);
  await app.waitFor(
    `window.__send[0]?.painted && window.__selkaStores.conversation.getState().sendStatus !== "sending"`,
    60_000,
  );
  await new Promise((r) => setTimeout(r, 3_000));

  // The processes whose CPU time each send is charged with.
  const host = appPids(e2e.home)[0]!;
  const kids = descendants(host);
  const groups: Record<string, number[]> = {
    host: [host],
    web: webProcesses(host),
    network: kids.filter((p) => comm(p)?.startsWith("WebKitNetworkPr")),
    X: [xServer()].filter((p): p is number => p !== undefined),
  };
  const drawing = [...groups.web!, ...groups.network!, ...groups.X!];
  const cpu = () =>
    Object.fromEntries(
      Object.entries(groups).map(([g, pids]) => [g, pids.reduce((t, p) => t + cpuSeconds(p) * 1000, 0)]),
    );
  const cpuUsed: Record<string, Record<string, number>[]> = {};

  const sampler = PERF ? await startCpuSampler() : undefined;

  type Run = Record<string, number>;
  const sends: Record<string, Run[]> = {};
  const alone: Record<string, Run[]> = {};
  let n = 1;
  for (let round = 0; round < ROUNDS; round++) {
    for (const [name, { css, typed, niced, before }] of Object.entries(VARIANTS)) {
      await app.exec(
        `window.__variantSheet.replaceSync(arguments[0]); window.__before = arguments[1]; window.__selkaSendViewHold.set(arguments[1].includes("view") ? 0 : arguments[2]); window.__bubbles = document.querySelectorAll(".bubble-user").length; return null;`,
        css,
        before ?? "",
        LONGEST_VIEW_HOLD_MS,
      );
      // Let the last answer and the style change draw, and the character come back, first.
      await new Promise((r) => setTimeout(r, 1_500));
      // The capture alone, in the same page and style: the command's answer, then the bytes.
      const a = await app.execAsync<Run>(
        `const c = (window.__alone = { asked: performance.now() }); await window.pavoChatCapture.frames(); c.done = performance.now(); window.__alone = undefined; return c;`,
      );
      (alone[name] ??= []).push(a);
      await new Promise((r) => setTimeout(r, 1_000));
      if (niced) for (const p of drawing) renice(p, 10);
      const cpuBefore = cpu();
      if (typed) {
        await app.type("textarea.text-field-full", `計測 ${n}\uE007`);
      } else {
        await app.execAsync(`${ENTER_IN_PAGE}`, `計測 ${n}`);
      }
      // The marks are kept in the page; asking for them while the send prepares would put the
      // automation's own work (a script run in the page) beside the capture.
      await new Promise((r) => setTimeout(r, 500));
      await app.waitFor(
        `window.__send[${n}]?.painted && window.__selkaStores.conversation.getState().sendStatus !== "sending"`,
        60_000,
      );
      const cpuAfter = cpu();
      if (niced) for (const p of drawing) renice(p, 0);
      (cpuUsed[name] ??= []).push(
        Object.fromEntries(Object.keys(groups).map((g) => [g, cpuAfter[g]! - cpuBefore[g]!])),
      );
      const run = await app.exec<Run>(
        `const r = window.__send[${n}]; r.done = true; return Object.fromEntries(Object.entries(r).filter(([, v]) => typeof v === "number"));`,
      );
      (sends[name] ??= []).push(run);
      n++;
    }
  }

  const step = (runs: Run[], from: string, to: string) => median(runs.map((r) => r[to]! - r[from]!)).toFixed(1);
  console.log(`a muted send's preparation, ${ROUNDS} sends per style, taken in turn (medians, ms):`);
  console.log(
    "  style                              capture alone | Enter→request | →asked  asked→answer  bytes  →request | bubble painted | longest gap  began",
  );
  for (const [name, runs] of Object.entries(sends)) {
    console.log(
      `  ${name.padEnd(34)} ${step(alone[name]!, "asked", "done").padStart(13)} | ${step(runs, "enter", "request").padStart(13)} | ` +
        `${step(runs, "enter", "asked").padStart(6)} ${step(runs, "asked", "answered").padStart(13)} ${step(runs, "answered", "bytes").padStart(6)} ${step(runs, "bytes", "request").padStart(9)} | ` +
        `${step(runs, "enter", "painted").padStart(14)} | ${median(runs.map((r) => r.maxGap!))
          .toFixed(1)
          .padStart(11)} ${step(runs, "enter", "gapFrom").padStart(6)}`,
    );
  }
  // The capture's answer step by step: the page's marks beside the host's trace lines, both on
  // the wall clock (the page's through performance.timeOrigin).
  const origin = await app.exec<number>(`return performance.timeOrigin;`);
  const traced = app.output.lines.flatMap((l) => {
    const m = /^\[capture\] (.+) at ([\d.]+)$/.exec(l.trim());
    return m ? [{ step: m[1]!, at: Number(m[2]) - origin }] : [];
  });
  const HOST_STEPS = ["asked", "worker started", "grabbed", "encoded", "answered", "reply returned"];
  // The host's steps of the capture the page asked for at `asked`: the first "asked" line after it.
  const withHost = (r: Run): Run | undefined => {
    const start = traced.findIndex((t) => t.step === "asked" && t.at >= r.asked! - 1);
    if (start < 0) return undefined;
    const out: Run = { ...r };
    for (const t of traced.slice(start, start + HOST_STEPS.length)) out[`host ${t.step}`] = t.at;
    return HOST_STEPS.every((h) => out[`host ${h}`] !== undefined) ? out : undefined;
  };
  const SPLIT: [string, string, string][] = [
    ["bridge in", "asked", "host asked"],
    ["thread", "host asked", "host worker started"],
    // The worker's own display connection, the window and display lists, and the grab itself.
    ["grab", "host worker started", "host grabbed"],
    ["encode", "host grabbed", "host encoded"],
    ["store", "host encoded", "host answered"],
    ["to main", "host answered", "host reply returned"],
    ["to page", "host reply returned", "answered"],
  ];
  // Each variant's captures with their host steps, alone and inside a send.
  const captures = function* () {
    for (const name of Object.keys(sends)) {
      for (const [where, runs] of [
        ["alone", alone[name]!],
        ["in send", sends[name]!],
      ] as const) {
        const split = runs.map(withHost).filter((r): r is Run => r !== undefined);
        if (split.length > 0) yield { label: `${name.padEnd(34)} ${where.padEnd(8)}`, split };
      }
    }
  };
  console.log("the capture's answer, step by step (medians, ms):");
  console.log(`  style                              where    | ${SPLIT.map(([l]) => l.padStart(9)).join(" ")} | total`);
  for (const { label, split } of captures()) {
    console.log(
      `  ${label} | ${SPLIT.map(([, from, to]) => step(split, from, to).padStart(9)).join(" ")} | ${step(split, "asked", "answered").padStart(5)}`,
    );
  }

  if (sampler) {
    const samples = await sampler.stop();
    // The page's marks on the wall clock, moved onto perf's monotonic clock.
    const toMonotonic = performance.timeOrigin + performance.now() - Number(process.hrtime.bigint()) / 1e6;
    const at = (r: Run, mark: string) => r[mark]! + origin - toMonotonic;
    console.log("CPU time inside the capture, from the worker's start until encoded (means per capture, ms, sampled):");
    for (const { label, split } of captures()) {
      const windows = split.map((r) => [at(r, "host worker started"), at(r, "host encoded")] as const);
      const top = cpuInWindows(samples, windows).slice(0, 6);
      console.log(`  ${label} | ${top.map(([who, ms]) => `${who} ${ms.toFixed(1)}`).join(", ")}`);
    }
  }

  console.log("CPU time per send, from before Enter until the answer is shown (means, ms, of clock ticks):");
  console.log(
    `  style                              | ${Object.keys(groups)
      .map((g) => g.padStart(8))
      .join(" ")}`,
  );
  for (const [name, used] of Object.entries(cpuUsed)) {
    console.log(
      `  ${name.padEnd(34)} | ${Object.keys(groups)
        .map((g) => (used.reduce((t, u) => t + u[g]!, 0) / used.length).toFixed(1).padStart(8))
        .join(" ")}`,
    );
  }

  // The request's own steps, from the app's timing lines over every send.
  for (const label of ["respond.getToken", "respond.buildFormData"]) {
    const xs = app.output.lines.flatMap((l) => {
      const m = new RegExp(`\\[timing:\\w+\\] ${label.replace(".", "\\.")} (\\d+)ms`).exec(l);
      return m ? [Number(m[1])] : [];
    });
    console.log(`  ${label}: median ${median(xs)} ms, max ${Math.max(...xs)} ms over ${xs.length} requests`);
  }
});
