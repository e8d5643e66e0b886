import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { afterAll, it } from "vitest";
import type { Stack } from "../../tests/localstack/stack";
import { appPids, freshEnv, type AppEnv } from "../../tests/support/app";
import { DrivenApp } from "../../tests/support/driver";
import { dismissWelcome, signInWithPassword, startDefaultStack } from "../../tests/support/e2e";
import { stopAll } from "../../tests/support/teardown";
import { comm, compareByKind, descendants, treeMemory } from "./memory";

const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
function cpuSeconds(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return (Number(f[11]) + Number(f[12])) / CLK_TCK;
  } catch {
    return 0;
  }
}
let stack: Stack | undefined;
let env: AppEnv | undefined;
let driven: DrivenApp | undefined;
afterAll(async () => stopAll({ driven, env, stack }));

async function sample(app: DrivenApp, label: string, seconds = 8) {
  const root = appPids(env!.env.HOME!)[0]!;
  const pids = [root, ...descendants(root)];
  const before = new Map(pids.map((p) => [p, cpuSeconds(p)]));
  const f0 = await app.exec<number>(`return window.__selkaAvatar.stats.frames;`);
  const t0 = Date.now();
  await sleep(seconds * 1000);
  const f1 = await app.exec<number>(`return window.__selkaAvatar.stats.frames;`);
  const s = (Date.now() - t0) / 1000;
  const cpu = pids.map((p) => `${comm(p)} ${(((cpuSeconds(p) - before.get(p)!) / s) * 100).toFixed(0)}%`).join(", ");
  console.log(`${label}: ${((f1 - f0) / s).toFixed(1)} fps; ${cpu}`);
}

it("probes", async () => {
  stack = await startDefaultStack();
  env = freshEnv();
  driven = await DrivenApp.start(env.env);
  await signInWithPassword(driven);
  await dismissWelcome(driven);
  const app = driven;
  await app.exec(
    `window.__selkaStores.settings.getState().setMicEnabled(false); window.__selkaStores.settings.getState().setProactiveEnabled?.(false); return null;`,
  );
  await app.waitFor(`window.__selkaAvatar.inspect().model && window.__selkaAvatar.stats.frames > 10`, 60_000);
  await sleep(3000);
  console.log(
    JSON.stringify(
      await app.exec(`const s = window.__selkaAvatar.inspect(); const m = s.model;
      return { screen: [s.renderer.screen.width, s.renderer.screen.height], dpr: window.devicePixelRatio,
        model: [m.internalModel.width, m.internalModel.height, m.internalModel.originalWidth, m.internalModel.originalHeight], scale: m.scale.x,
        tex: m.textures.map((t) => [t.baseTexture.realWidth, t.baseTexture.mipmap]),
        gl: (() => { const gl = s.renderer.view.getContext("webgl2") || s.renderer.view.getContext("webgl"); const a = gl.getContextAttributes(); const d = gl.getExtension("WEBGL_debug_renderer_info"); return { a, r: d ? gl.getParameter(d.UNMASKED_RENDERER_WEBGL) : gl.getParameter(gl.RENDERER), v: gl.getParameter(gl.VERSION) }; })() };`),
    ),
  );
  const mode = process.env.PROBE ?? "fps";
  if (mode.includes("fps")) {
    await sample(app, "home");
    await app.exec(
      `for (const e of document.querySelectorAll("*")) { e.style.backdropFilter = "none"; e.style.webkitBackdropFilter = "none"; } return null;`,
    );
    await sample(app, "home, no backdrop filters");
    await app.exec(`for (const e of document.querySelectorAll("*")) e.style.animation = "none"; return null;`);
    await sample(app, "home, no backdrop, no css animations");
    await app.exec(`window.__selkaAvatar.setMaxFps(1); return null;`);
    await sample(app, "home, avatar at 1 fps (page cost)");
    await app.exec(`window.__selkaAvatar.setMaxFps(30); return null;`);
  }
  if (mode.includes("mem")) {
    const root = appPids(env.env.HOME!)[0]!;
    for (const l of compareByKind([{ label: "driven", memory: treeMemory(root) }])) console.log(l);
  }
});
