// The page's first sound in a new home (a new account, or a GStreamer cache never built): the
// longest frame gap while the first AudioContext starts and plays, with the app's background
// build of GStreamer's registry and without it (SELKA_MEDIA_WARMUP=0), in alternating rounds.
// Prints figures, asserts none.
import { it } from "vitest";
import { freshEnv } from "../../tests/support/app";
import { DrivenApp } from "../../tests/support/driver";
import { median } from "../../tests/support/stats";

const ROUNDS = Number(process.env.FIRST_SOUND_ROUNDS ?? 5);
// How long after the sign-in page shows the first sound comes: a user signs in and sends first.
const SETTLE_MS = Number(process.env.FIRST_SOUND_SETTLE_MS ?? 5_000);

const probe = `
  const gaps = [];
  let last = performance.now();
  let on = true;
  const tick = (t) => { gaps.push(t - last); last = t; if (on) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  await new Promise((r) => setTimeout(r, 300));
  const t0 = performance.now();
  const ctx = new AudioContext({ sampleRate: 24000 });
  await ctx.resume();
  const resumed = performance.now() - t0;
  const src = ctx.createBufferSource();
  src.buffer = ctx.createBuffer(1, 4800, 24000);
  src.connect(ctx.destination);
  src.start();
  await new Promise((r) => setTimeout(r, 1500));
  on = false;
  await ctx.close();
  return { resumed, maxGap: Math.max(...gaps.slice(1)) };`;

interface Reading {
  resumed: number;
  maxGap: number;
}

it("first sound in a new home", async () => {
  const results: Record<string, Reading[]> = { "registry built at start": [], "no warm-up": [] };
  for (let round = 0; round < ROUNDS; round++) {
    for (const [label, warmup] of [
      ["registry built at start", "1"],
      ["no warm-up", "0"],
    ] as const) {
      const env = freshEnv({ SELKA_MEDIA_WARMUP: warmup });
      const app = await DrivenApp.start(env.env);
      try {
        await app.waitFor("document.querySelector('input[type=email]')", 30_000);
        await new Promise((r) => setTimeout(r, SETTLE_MS));
        results[label]!.push(await app.execAsync<Reading>(probe));
      } finally {
        await app.quit();
        env.cleanup();
      }
    }
  }
  console.log(`first sound in a new home, ${ROUNDS} alternating rounds (median, all in ms):`);
  for (const [label, rs] of Object.entries(results)) {
    const gaps = rs.map((r) => r.maxGap);
    const resumes = rs.map((r) => r.resumed);
    console.log(
      `  ${label.padEnd(24)} longest frame gap ${median(gaps).toFixed(0)} (${gaps.map((g) => g.toFixed(0)).join(", ")}); ` +
        `AudioContext resume ${median(resumes).toFixed(0)} (${resumes.map((g) => g.toFixed(0)).join(", ")})`,
    );
  }
}, 1_800_000);
