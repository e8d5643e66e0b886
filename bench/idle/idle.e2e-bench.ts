// What the app costs while nothing happens, against a floor that draws the same model with the same
// libraries at the same size, in one run: CPU time (utime + stime) of every process of each program
// over stretches of IDLE_SECONDS, frames drawn in each, and USS at its end. Signed in as the demo
// account, proactive comments and the microphone off. App and floor take turns, state by state, so
// that a change in the machine's load hits both alike. Prints figures, asserts none.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { build } from "vite";
import { afterAll, describe, it } from "vitest";
import type { Stack } from "../../tests/localstack/stack";
import { appPids, coverScreen, freshEnv, Output, repoRoot, windowsOf, x11, type AppEnv } from "../../tests/support/app";
import { DrivenApp } from "../../tests/support/driver";
import { dismissWelcome, signInWithPassword, startDefaultStack, switchProactiveOff } from "../../tests/support/e2e";
import { cpuSeconds } from "../../tests/support/processTree";
import { stopAll } from "../../tests/support/teardown";
import { compareByKind, descendants, mib, settledTreeMemory, treeMemory } from "../avatar/memory";

const IDLE_SECONDS = Number(process.env.IDLE_SECONDS ?? 60);
// Levers, each measured beside the plain state in the same run; IDLE_LEVERS=0 leaves them out.
const LEVERS = process.env.IDLE_LEVERS !== "0";
// IDLE_MEMORY_ONLY=1 reads the settled memory of both and leaves out the stretches.
const MEMORY_ONLY = process.env.IDLE_MEMORY_ONLY === "1";
// IDLE_APP_ENV="NAME=value …" adds to the app's environment alone, to compare a setting against the
// same floor.
const APP_ENV: NodeJS.ProcessEnv = Object.fromEntries(
  (process.env.IDLE_APP_ENV ?? "")
    .split(/\s+/)
    .filter(Boolean)
    .map((pair) => [pair.slice(0, pair.indexOf("=")), pair.slice(pair.indexOf("=") + 1)]),
);
// What the app sets for its web process where GL renders in software (no GPU render node).
const CPU_PAINTING = { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" };
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let stack: Stack | undefined;
let env: AppEnv | undefined;
let driven: DrivenApp | undefined;
const scratch = mkdtempSync(join(tmpdir(), "selka-idle-"));
afterAll(async () => {
  if (process.env.IDLE_APP_OUTPUT === "1") console.log(driven?.output.lines.join("\n"));
  if (process.env.IDLE_CORE_DIR && env)
    execFileSync(
      "bash",
      ["-c", `cp ${env.env.HOME}/core* ${process.env.IDLE_CORE_DIR}/ || true; ls -la ${env.env.HOME}`],
      { stdio: "inherit" },
    );
  await stopAll({ driven, env, stack });
  rmSync(scratch, { recursive: true, force: true });
});

interface Stretch {
  /** Share of one core, all processes of the program. */
  cpu: number;
  frames: number;
  /** USS at the stretch's end, KiB. */
  uss: number;
}

/** CPU of `root` and every descendant over one stretch; `frames` reads the frames drawn so far. */
async function stretch(root: number, frames: () => Promise<number>): Promise<Stretch> {
  const pids = [root, ...descendants(root)];
  const before = pids.map(cpuSeconds);
  const framesBefore = await frames();
  const started = Date.now();
  await sleep(IDLE_SECONDS * 1000);
  const seconds = (Date.now() - started) / 1000;
  const used = pids.reduce((sum, p, i) => sum + cpuSeconds(p) - before[i]!, 0);
  return { cpu: (used / seconds) * 100, frames: (await frames()) - framesBefore, uss: treeMemory(root).uss };
}

async function buildFloor() {
  const flags = execFileSync("pkg-config", ["--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"], { encoding: "utf8" })
    .trim()
    .split(/\s+/);
  const binary = join(scratch, "floor");
  execFileSync("cc", ["-O2", "-o", binary, join(repoRoot, "bench/avatar/floor.c"), ...flags]);
  const page = join(scratch, "page");
  // Vite sets NODE_ENV for its build; the processes started afterwards must not inherit it.
  const nodeEnv = process.env.NODE_ENV;
  await build({
    configFile: false,
    root: join(repoRoot, "bench/idle/floor"),
    base: "./",
    logLevel: "warn",
    build: { outDir: page, target: "es2022", emptyOutDir: true },
  });
  if (nodeEnv === undefined) delete process.env.NODE_ENV;
  else process.env.NODE_ENV = nodeEnv;
  // The models and the Core, as the app's own build packs them.
  symlinkSync(join(repoRoot, "build/ui/live2d"), join(page, "live2d"));
  return { binary, page: pathToFileURL(join(page, "index.html")).href };
}

interface Placement {
  width: number;
  height: number;
  scale: number;
  x: number;
  y: number;
  model: string;
}

/** The floor, started on the page with the app's size and placement; frames come from its title. */
class Floor {
  private proc: ChildProcess;
  private out = new Output();
  drawn = 0;
  offscreenWebgl = "unknown";
  /** The page's visibility state, as it last reported it. */
  page = "unknown";
  private constructor(binary: string, url: string, size: string, env: NodeJS.ProcessEnv) {
    this.proc = spawn(binary, [url], {
      env: { ...process.env, ...env, FLOOR_SIZE: size },
      stdio: ["ignore", "pipe", "ignore"],
    });
    this.proc.stdout!.on("data", (c) => {
      this.out.push(c);
      for (const m of String(c).matchAll(/^title frames (\d+) offscreen-webgl (\S+) page (\S+)$/gm)) {
        this.drawn = Number(m[1]);
        this.offscreenWebgl = m[2]!;
        this.page = m[3]!;
      }
    });
  }
  static async start(
    binary: string,
    page: string,
    at: Placement,
    knobs: { fps: number; res: number },
    env: NodeJS.ProcessEnv = {},
  ) {
    const query = new URLSearchParams({
      w: String(at.width),
      h: String(at.height),
      scale: String(at.scale),
      x: String(at.x),
      y: String(at.y),
      model: at.model,
      fps: String(knobs.fps),
      res: String(knobs.res),
    });
    const floor = new Floor(binary, `${page}?${query}`, `${at.width}x${at.height}`, env);
    await floor.out.waitFor((l) => /^title frames [1-9]/.test(l), 60_000);
    await sleep(2_000);
    return floor;
  }
  get pid() {
    return this.proc.pid!;
  }
  window() {
    return x11("xdotool", ["search", "--sync", "--pid", String(this.pid), "--name", "^floor$"]).split("\n")[0]!;
  }
  async stop() {
    const exited = new Promise((r) => this.proc.on("exit", r));
    this.proc.kill("SIGTERM");
    await exited;
  }
}

const row = (label: string, s: Stretch) =>
  `${label.padEnd(44)} ${s.cpu.toFixed(1).padStart(6)} %  ${String(s.frames).padStart(6)} frames  USS ${mib(s.uss)} MiB`;

describe("idle cost", () => {
  it("measures the app and the same-model floor, state by state", async () => {
    stack = await startDefaultStack();
    env = freshEnv(APP_ENV);
    driven = await DrivenApp.start(env.env);
    const app = driven;
    // No microphone and no proactive captures, from the start.
    await app.exec(
      `const s = window.__selkaStores.settings.getState(); s.setMicEnabled(false); s.setProactiveEnabled(false); return null;`,
    );
    await signInWithPassword(app);
    await dismissWelcome(app);
    await app.exec(`window.__selkaStores.settings.getState().setMicEnabled(false); return null;`);
    await switchProactiveOff(app);
    await app.waitFor(`window.__selkaAvatar.inspect().model && window.__selkaAvatar.stats.frames > 10`, 60_000);
    const floorBuild = await buildFloor();
    const root = appPids(env.env.HOME!)[0]!;
    const appWindow = windowsOf(root)[0]!;
    const appFrames = () => app.exec<number>(`return window.__selkaAvatar.stats.drawn;`);
    const placement = await app.exec<Placement>(`
      const s = window.__selkaAvatar.inspect();
      return { width: s.renderer.screen.width, height: s.renderer.screen.height, scale: s.model.scale.x,
               x: s.model.position.x, y: s.model.position.y, model: s.loadedPath };`);
    console.log(
      `software GL; ${IDLE_SECONDS} s per stretch; avatar drawing surface ${placement.width} × ${placement.height}, ` +
        `${placement.model} at scale ${placement.scale.toFixed(3)}`,
    );

    const results: string[] = [];
    const floorStretch = async (
      label: string,
      knobs = { fps: 30, res: 1 },
      state?: "minimised" | "covered",
      floorEnv: NodeJS.ProcessEnv = {},
    ) => {
      // The app's window is out of the way while the floor is measured.
      x11("xdotool", ["windowminimize", appWindow]);
      const floor = await Floor.start(floorBuild.binary, floorBuild.page, placement, knobs, floorEnv);
      let uncover: (() => Promise<void>) | undefined;
      if (state === "minimised") x11("xdotool", ["windowminimize", floor.window()]);
      if (state === "covered") uncover = coverScreen();
      await sleep(1_000);
      const s = await stretch(floor.pid, async () => floor.drawn);
      await uncover?.();
      results.push(row(`floor: ${label} (page ${floor.page})`, s));
      if (floor.offscreenWebgl !== "unknown")
        console.log(`floor: WebGL on an OffscreenCanvas in a worker: ${floor.offscreenWebgl}`);
      await floor.stop();
      x11("xdotool", ["windowactivate", "--sync", appWindow]);
      await sleep(1_000);
      return s;
    };
    const appStretch = async (label: string) => {
      await sleep(1_000);
      const s = await stretch(root, appFrames);
      results.push(row(`app: ${label}`, s));
      return s;
    };
    const go = (tab: string) =>
      app.exec(`window.__selkaStores.navigation.getState().go(${JSON.stringify(tab)}); return null;`);

    // Memory once settled: the app on the home view and the floor, each with the model shown.
    const appMemory = await settledTreeMemory(root, { minSeconds: 5 });
    x11("xdotool", ["windowminimize", appWindow]);
    const memoryFloor = await Floor.start(floorBuild.binary, floorBuild.page, placement, { fps: 30, res: 1 });
    const floorMemory = await settledTreeMemory(memoryFloor.pid, { minSeconds: 5 });
    await memoryFloor.stop();
    // The floor as the app runs it where GL renders in software: its layers painted on the processor.
    let cpuPaintedFloorMemory: Awaited<ReturnType<typeof settledTreeMemory>> | undefined;
    if (LEVERS) {
      const floor = await Floor.start(floorBuild.binary, floorBuild.page, placement, { fps: 30, res: 1 }, CPU_PAINTING);
      cpuPaintedFloorMemory = await settledTreeMemory(floor.pid, { minSeconds: 5 });
      await floor.stop();
    }
    x11("xdotool", ["windowactivate", "--sync", appWindow]);
    const printMemory = () => {
      console.log(
        `idle memory once settled, model shown: app USS ${mib(appMemory.memory.uss)} MiB, same-model floor ` +
          `${mib(floorMemory.memory.uss)} MiB: ${(appMemory.memory.uss / floorMemory.memory.uss).toFixed(2)} × ` +
          `(PSS ${mib(appMemory.memory.pss)} / ${mib(floorMemory.memory.pss)})`,
      );
      if (cpuPaintedFloorMemory)
        console.log(
          `the floor with its layers painted on the processor, as the app paints them on software GL: ` +
            `USS ${mib(cpuPaintedFloorMemory.memory.uss)} MiB, the app ` +
            `${(appMemory.memory.uss / cpuPaintedFloorMemory.memory.uss).toFixed(2)} × that`,
        );
      console.log("where it goes, by process and kind of mapping (PSS, and USS in brackets, MiB):");
      const programs = [
        { label: "app", memory: appMemory.memory },
        { label: "floor", memory: floorMemory.memory },
        ...(cpuPaintedFloorMemory ? [{ label: "floor, CPU-painted", memory: cpuPaintedFloorMemory.memory }] : []),
      ];
      for (const line of compareByKind(programs)) console.log(`  ${line}`);
    };
    if (MEMORY_ONLY) {
      printMemory();
      return;
    }

    await appStretch("home view, avatar shown (ticker on a 15 Hz timer)");
    await floorStretch("model shown, 30 fps cap");

    if (LEVERS) {
      // Before: the ticker on animation frames at the speaking cap, as while speech plays (a playback
      // counted as begun, the mouth closed); then on animation frames at 15, then timers at 10 and
      // 30, then stopped (its last frame stays on screen): what is left is the rest of the page.
      const speech = `window.__selkaStores.avatarSpeech.getState()`;
      await app.exec(`${speech}.incTalking(); return null;`);
      await appStretch("home view, ticker on animation frames, cap 30 (before)");
      await app.exec(`window.__selkaAvatar.setFrameRates(15, 15); return null;`);
      await appStretch("home view, ticker on animation frames, cap 15");
      await app.exec(`${speech}.decTalking(); window.__selkaAvatar.setFrameRates(30, 15); return null;`);
      for (const fps of [10, 30]) {
        await app.exec(`window.__selkaAvatar.setFrameRates(30, ${fps}); return null;`);
        await appStretch(`home view, ticker on a ${fps} Hz timer`);
      }
      // One tick an hour: stopped, in effect.
      await app.exec(`window.__selkaAvatar.setFrameRates(30, 1 / 3600); return null;`);
      await appStretch("home view, avatar's ticker stopped");
      await app.exec(`window.__selkaAvatar.setFrameRates(30, 15); return null;`);
      await floorStretch("model shown, 15 fps cap", { fps: 15, res: 1 });
      await floorStretch("model shown, 30 fps cap, resolution 0.5", { fps: 30, res: 0.5 });
      await floorStretch(
        "model shown, 30 fps cap, layers painted on the processor",
        undefined,
        undefined,
        CPU_PAINTING,
      );
    }

    await app.click("button[aria-label=ワイプモード]");
    await app.waitFor(`document.querySelector(".wipe-avatar-area canvas")`, 10_000);
    await sleep(2_000);
    await appStretch("wipe mode");
    await app.exec(
      `document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })); return null;`,
    );
    await app.waitFor(`document.querySelector(".home-avatar canvas")`, 10_000);

    await go("settings");
    await appStretch("settings tab");
    await go("home");

    x11("xdotool", ["windowminimize", appWindow]);
    await app.waitFor(`document.visibilityState === "hidden"`, 10_000);
    await appStretch("home view, window minimised");
    x11("xdotool", ["windowactivate", "--sync", appWindow]);
    await floorStretch("window minimised", undefined, "minimised");

    const uncover = coverScreen();
    await sleep(1_000);
    const [ticking, page] = await app.exec<[boolean, string]>(
      `return [window.__selkaAvatar.inspect().tickerRunning, document.visibilityState];`,
    );
    await appStretch(`home view, window covered (ticker ${ticking ? "running" : "stopped"}, page ${page})`);
    await uncover();
    await floorStretch("window covered", undefined, "covered");

    console.log(["CPU of one core, all processes; frames drawn in the stretch; USS at its end", ...results].join("\n"));
    printMemory();
  });
});
