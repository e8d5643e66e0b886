// The avatar's cost in the real app on this machine's software GL, side by side in one run:
// frames per second and CPU of the app's processes at 960 × 600 and in wipe mode, idle memory of
// every app process against a minimal GTK + WebKitGTK program of our own, the time to move the
// drawing surface between areas and the time to switch characters. Prints figures, asserts none.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, it } from "vitest";
import type { Stack } from "../../tests/localstack/stack";
import {
  appPids,
  freshEnv,
  killApps,
  Output,
  repoRoot,
  startApp,
  waitUntil,
  windowsOf,
  x11,
  type AppEnv,
} from "../../tests/support/app";
import { DrivenApp } from "../../tests/support/driver";
import { dismissWelcome, signInWithPassword, startDefaultStack, switchProactiveOff } from "../../tests/support/e2e";
import { cpuSeconds } from "../../tests/support/processTree";
import { stopAll } from "../../tests/support/teardown";
import { mallocStats } from "../support/allocator";
import {
  comm,
  compareByKind,
  descendants,
  mib,
  settledTreeMemory,
  type SettledMemory,
  type TreeMemory,
} from "./memory";
import { medianBy, summary } from "../../tests/support/stats";

const SAMPLE_SECONDS = Number(process.env.AVATAR_SAMPLE_SECONDS ?? 15);
const IDLE_SECONDS = Number(process.env.AVATAR_IDLE_SECONDS ?? 15);
const MEMORY_ROUNDS = Number(process.env.AVATAR_MEMORY_ROUNDS ?? 3);
// Memory alone, for quick comparisons of a change.
const RENDERING = process.env.AVATAR_SKIP_RENDERING !== "1";
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let stack: Stack | undefined;
let env: AppEnv | undefined;
let driven: DrivenApp | undefined;
let floorBinary = "";
let floorDir = "";

beforeAll(() => {
  // The floor program is built here, from its source beside this file.
  floorDir = mkdtempSync(join(tmpdir(), "selka-floor-"));
  floorBinary = join(floorDir, "floor");
  const flags = execFileSync("pkg-config", ["--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], { encoding: "utf8" })
    .trim()
    .split(/\s+/);
  execFileSync("cc", ["-O2", "-o", floorBinary, join(repoRoot, "bench/avatar/floor.c"), ...flags]);
});
afterAll(async () => {
  await stopAll({ driven, env, stack });
  rmSync(floorDir, { recursive: true, force: true });
});

/** Frames drawn and CPU used by every app process over the sample window. */
async function sampleRendering(app: DrivenApp, label: string) {
  const root = appPids(env!.env.HOME!)[0]!;
  const pids = [root, ...descendants(root)];
  const cpuBefore = new Map(pids.map((p) => [p, cpuSeconds(p)]));
  const counters = `const s = window.__selkaAvatar.stats; return { ticks: s.frames, drawn: s.drawn ?? s.frames };`;
  const before = await app.exec<{ ticks: number; drawn: number }>(counters);
  const started = Date.now();
  await sleep(SAMPLE_SECONDS * 1000);
  const after = await app.exec<{ ticks: number; drawn: number }>(counters);
  const seconds = (Date.now() - started) / 1000;
  const size = await app.exec<{ width: number; height: number }>(
    `const s = window.__selkaAvatar.inspect().renderer.screen; return { width: s.width, height: s.height };`,
  );
  console.log(
    `${label}: drawing surface ${size.width} × ${size.height}, ${((after.ticks - before.ticks) / seconds).toFixed(1)} ` +
      `model updates per second, ${((after.drawn - before.drawn) / seconds).toFixed(1)} frames drawn per second`,
  );
  for (const p of pids) {
    const share = ((cpuSeconds(p) - cpuBefore.get(p)!) / seconds) * 100;
    if (share >= 0.5) console.log(`  CPU ${comm(p) ?? "?"} (${p}): ${share.toFixed(0)} % of one core`);
  }
}

interface IdleReading extends SettledMemory {
  /** Bytes glibc holds for live blocks, per process in the order of memory.parts; null unread. */
  liveMalloc: Array<number | null>;
}

/**
 * Idle memory of a program's processes once it has settled (see settledTreeMemory), with what
 * glibc holds for live blocks in each: the GL's textures and buffers and Mesa's own data live
 * there, the JavaScript heap and WebKit's own allocator do not.
 */
async function idleMemory(pid: number): Promise<IdleReading> {
  const settled = await settledTreeMemory(pid, { minSeconds: IDLE_SECONDS });
  return { ...settled, liveMalloc: settled.memory.parts.map((p) => mallocStats(p.pid)?.inUseBytes ?? null) };
}

/** Starts the app on its own, lets it idle and measures every process. */
async function idleApp(appEnv: NodeJS.ProcessEnv): Promise<IdleReading> {
  const plain = startApp({ ...appEnv, SELKA_TRACE_STARTUP: "1" });
  await plain.stderr.waitFor((l) => l.startsWith("[startup] document loaded"), 30_000);
  const memory = await idleMemory(plain.proc.pid!);
  plain.proc.kill("SIGTERM");
  await plain.exit;
  // One instance per user: the next start of this profile must not hand over to this one.
  await waitUntil(() => appPids(appEnv.HOME!).length === 0, 90_000, "the app to exit");
  return memory;
}

async function idleFloor(floorEnv: NodeJS.ProcessEnv): Promise<IdleReading> {
  const floor = spawn(floorBinary, [], { env: floorEnv, stdio: ["ignore", "pipe", "ignore"] });
  const exited = new Promise((r) => floor.on("exit", r));
  const out = new Output();
  floor.stdout!.on("data", (c) => out.push(c));
  await out.waitFor((l) => l.startsWith("loaded at "), 30_000);
  const memory = await idleMemory(floor.pid!);
  floor.kill("SIGTERM");
  await exited;
  return memory;
}

/** Sizes that decide the avatar's memory: drawing surface, model canvas and textures. */
async function describeTextures(app: DrivenApp) {
  const facts = await app.exec<{
    screen: [number, number];
    resolution: number;
    model: [number, number];
    scale: number;
    textures: Array<[number, number]>;
  }>(`
    const s = window.__selkaAvatar.inspect();
    const m = s.model;
    return {
      screen: [s.renderer.screen.width, s.renderer.screen.height],
      resolution: window.devicePixelRatio,
      model: [m.internalModel.width, m.internalModel.height],
      scale: m.scale.x,
      textures: m.textures.map((t) => [t.baseTexture.realWidth, t.baseTexture.realHeight]),
    };`);
  console.log(
    `drawing surface ${facts.screen.join(" × ")} at resolution ${facts.resolution}; model canvas ` +
      `${facts.model.map((v) => v.toFixed(0)).join(" × ")} drawn at scale ${facts.scale.toFixed(3)}; ` +
      `textures ${facts.textures.map((t) => t.join(" × ")).join(", ")}`,
  );
}

/** Frame rates and CPU in the home view and wipe mode, surface moves and character switches. */
async function measureRendering(app: DrivenApp) {
  console.log(`software GL, frame-rate cap 30; ${SAMPLE_SECONDS} s samples`);
  await sampleRendering(app, "home view at 960 × 600 (chitose)");
  // The empty chat's dot as a smooth animation, for comparison: every frame of a running
  // animation makes the browser view composite the whole window, which software GL pays for.
  await app.exec(
    `const s = document.createElement("style"); s.id = "bench-smooth-dot";
     s.textContent = ".breathing-dot { animation: bench-breathe 4s ease-in-out infinite !important; } @keyframes bench-breathe { 50% { transform: translateY(-0.3%); } }";
     document.head.appendChild(s); return null;`,
  );
  await sleep(1_000);
  await sampleRendering(app, "home view at 960 × 600 (chitose), the empty chat's dot animated smoothly");
  await app.exec(`document.getElementById("bench-smooth-dot").remove(); return null;`);
  // haru breathes, so every frame differs from the one before: the cost of drawing at the cap.
  await app.exec(`window.__selkaStores.settings.getState().setCharacterType("haru"); return null;`);
  await app.waitFor(
    `window.__selkaAvatar.inspect().loadedPath?.includes("haru") && window.__selkaAvatar.inspect().model`,
    60_000,
  );
  await sleep(2_000);
  await sampleRendering(app, "home view at 960 × 600 (haru)");
  await app.exec(`window.__selkaStores.settings.getState().setCharacterType("chitose"); return null;`);
  await app.waitFor(
    `window.__selkaAvatar.inspect().loadedPath?.includes("chitose") && window.__selkaAvatar.inspect().model`,
    60_000,
  );
  await sleep(2_000);

  // Moving the drawing surface: from the tab switch to the surface in the new area.
  const moves = await app.execAsync<number[]>(`
      const nav = window.__selkaStores.navigation.getState();
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const times = [];
      for (let i = 0; i < 10; i++) {
        nav.go("settings");
        await frame();
        await frame();
        const t0 = performance.now();
        nav.go("home");
        while (!document.querySelector(".home-avatar canvas")) await new Promise((r) => setTimeout(r, 0));
        times.push(performance.now() - t0);
        await frame();
      }
      return times;`);
  console.log(`moving the drawing surface, Settings → Home: ${summary(moves)}`);
  const attach = await app.exec<number>(`return window.__selkaAvatar.stats.lastAttachMs;`);
  console.log(`  of which the attach itself (last run): ${attach.toFixed(2)} ms`);

  // Switching characters: from the choice to the first frame drawn with the new model.
  const switches: Record<string, number[]> = {};
  const loads: Record<string, number[]> = {};
  for (let round = 0; round < 2; round++) {
    for (const [key, path] of [
      ["haru", "./live2d/haru/haru_greeter_t05.model3.json"],
      ["mao", "./live2d/mao/mao_pro.model3.json"],
      ["chitose", "./live2d/chitose/chitose.model3.json"],
    ] as const) {
      const result = await app.execAsync<{ total: number; load: number }>(
        `
          const stage = window.__selkaAvatar;
          const loadsBefore = stage.stats.modelLoads;
          const t0 = performance.now();
          window.__selkaStores.settings.getState().setCharacterType(a[0]);
          while (stage.stats.modelLoads === loadsBefore) await new Promise((r) => setTimeout(r, 5));
          const frames = stage.stats.frames;
          while (stage.stats.frames === frames) await new Promise((r) => requestAnimationFrame(r));
          return { total: performance.now() - t0, load: stage.stats.lastSwitchMs };`,
        key,
        path,
      );
      (switches[key] ??= []).push(result.total);
      (loads[key] ??= []).push(result.load);
      await sleep(1_000);
    }
  }
  for (const key of Object.keys(switches)) {
    console.log(
      `switching to ${key}, choice to first frame: ${summary(switches[key]!)}; load and swap: ${summary(loads[key]!)}`,
    );
  }

  await app.click("button[aria-label=ワイプモード]");
  await app.waitFor(`document.querySelector(".wipe-avatar-area canvas")`, 10_000);
  await waitUntil(
    async () => (await app.exec<number>(`return window.__selkaAvatar.inspect().renderer.screen.width;`)) === 320,
    10_000,
    "the compact size",
  );
  await sleep(2_000);
  await sampleRendering(app, "wipe mode (chitose at 1.25 ×)");
  await app.exec(
    `document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return null;`,
  );
  await app.waitFor(`document.querySelector(".home-avatar canvas")`, 10_000);

  // Where no avatar can be seen, the avatar should cost nothing.
  await app.exec(`window.__selkaStores.navigation.getState().go("settings"); return null;`);
  await sleep(1_000);
  await sampleRendering(app, "settings tab (no avatar area on screen)");
  await app.exec(`window.__selkaStores.navigation.getState().go("home"); return null;`);
  const win = windowsOf(appPids(env!.env.HOME!)[0]!)[0]!;
  x11("xdotool", ["windowminimize", win]);
  await app.waitFor(`document.visibilityState === "hidden"`, 10_000);
  await sampleRendering(app, "home view, window minimised");
  x11("xdotool", ["windowactivate", "--sync", win]);
}

describe("avatar cost", () => {
  it("measures rendering, moves, switches and idle memory", async () => {
    stack = await startDefaultStack();
    env = freshEnv();
    driven = await DrivenApp.start(env.env);
    await signInWithPassword(driven);
    await dismissWelcome(driven);
    const app = driven;
    // Voice capture runs its detector in the same web process and the proactive loop's spoken
    // comments play there too; both are switched off (and stay off for the memory run, the
    // preferences being stored) so that the figures are the avatar's.
    await app.exec(`window.__selkaStores.settings.getState().setMicEnabled(false); return null;`);
    await switchProactiveOff(app);
    await app.waitFor(`window.__selkaAvatar.inspect().model && window.__selkaAvatar.stats.frames > 10`, 60_000);
    await sleep(2_000);

    if (RENDERING) await measureRendering(app);
    await describeTextures(app);
    await driven.quit();
    driven = undefined;
    // One instance per user: a start before the driven one has gone would only hand over to it.
    // A driven app does not always exit when its session ends; what is left is stopped.
    await waitUntil(() => appPids(env!.env.HOME!).length === 0, 20_000, "the driven app to exit").catch(() =>
      killApps(env!.env.HOME!),
    );
    await waitUntil(() => appPids(env!.env.HOME!).length === 0, 20_000, "the driven app to be stopped");

    // Idle memory as a user has it: the app started on its own, the session restored from the
    // keyring, the avatar on the home view; the same app on a fresh profile, which stays on the
    // sign-in screen without the avatar; and the floor. The three take turns, round by round, so
    // that a change in the machine's load hits all of them alike.
    const signInEnv = freshEnv();
    const programs: Array<{ label: string; start: () => Promise<IdleReading> }> = [
      { label: "with avatar", start: () => idleApp(env!.env) },
      { label: "no avatar", start: () => idleApp(signInEnv.env) },
      { label: "floor", start: () => idleFloor(env!.env) },
    ];
    const results = programs.map(() => [] as TreeMemory[]);
    const live = programs.map(() => new Map<TreeMemory, Array<number | null>>());
    const waits = programs.map(() => [] as string[]);
    for (let round = 0; round < MEMORY_ROUNDS; round++) {
      for (let turn = 0; turn < programs.length; turn++) {
        const index = (turn + round) % programs.length;
        const reading = await programs[index]!.start();
        results[index]!.push(reading.memory);
        live[index]!.set(reading.memory, reading.liveMalloc);
        waits[index]!.push(`${reading.seconds.toFixed(0)} s${reading.settled ? "" : " (still moving)"}`);
      }
    }
    signInEnv.cleanup();

    // Each program's run of median PSS stands for it.
    const medians = results.map((runs) => medianBy(runs, (r) => r.pss));
    console.log(
      `idle memory once settled (at least ${IDLE_SECONDS} s, then until USS moves less than 1 MiB in 3 s), ` +
        `every process of each program, ${MEMORY_ROUNDS} alternating rounds (PSS, and USS in brackets, MiB; ` +
        "the run of median PSS):",
    );
    programs.forEach((p, i) => {
      const all = results[i]!.map((m) => mib(m.pss)).join(", ");
      console.log(
        `  ${p.label}: ${mib(medians[i]!.pss)} (${mib(medians[i]!.uss)}); PSS of every round: ${all}; ` +
          `read after ${waits[i]!.join(", ")}`,
      );
    });
    console.log("  floor: GTK 3 + WebKitGTK 4.1, one 960 × 600 window, one-line page");
    const [withAvatar, noAvatar, floorMemory] = medians as [TreeMemory, TreeMemory, TreeMemory];
    const ratio = (x: number, y: number) => (x / y).toFixed(2);
    console.log(
      `  with avatar / floor: PSS ${ratio(withAvatar.pss, floorMemory.pss)}, USS ${ratio(withAvatar.uss, floorMemory.uss)}`,
    );
    console.log(
      `  no avatar / floor: PSS ${ratio(noAvatar.pss, floorMemory.pss)}, USS ${ratio(noAvatar.uss, floorMemory.uss)}`,
    );
    console.log("glibc's live blocks in each process of that run (MiB; GL textures and Mesa's data among them):");
    programs.forEach((p, i) => {
      const run = medians[i]!;
      const bytes = live[i]!.get(run)!;
      const cells = run.parts.map((part, k) => `${part.name} ${bytes[k] === null ? "unread" : mib(bytes[k]! / 1024)}`);
      console.log(`  ${p.label}: ${cells.join(", ")}`);
    });
    console.log("where it goes, by process and kind of mapping (PSS, and USS in brackets, MiB):");
    for (const line of compareByKind(programs.map((p, i) => ({ label: p.label, memory: medians[i]! })))) {
      console.log(`  ${line}`);
    }
  });
});
