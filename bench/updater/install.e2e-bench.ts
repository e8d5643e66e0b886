// "更新して再起動" to the restarted app's document: the real app (a private copy) installs the
// newer test build from the local stack's channel and execs into it; the figure runs from the
// click to the moment the new program's document has finished loading (its first paint follows
// within a frame). Run: scripts/test-session.sh -- npx vitest run --config bench/vitest.config.ts
import { mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, it } from "vitest";
import type { Stack } from "../../tests/localstack/stack";
import { freshEnv, type AppEnv } from "../../tests/support/app";
import { DrivenApp } from "../../tests/support/driver";
import { startDefaultStack } from "../../tests/support/e2e";
import { stopAll } from "../../tests/support/teardown";
import { NEXT_VERSION, nextBinary, pidsOf, privateAppCopy, publishRelease } from "../../tests/support/updates";
import { median } from "../../tests/support/stats";

const ROUNDS = Number(process.env.ROUNDS ?? 3);

let env: AppEnv | undefined;
let driven: DrivenApp | undefined;
let stack: Stack | undefined;
let copy: string | undefined;
afterEach(async () => {
  await stopAll({ driven });
  for (const pid of copy ? pidsOf(copy) : []) process.kill(pid, "SIGKILL");
  await stopAll({ env, stack });
});

it("install to restarted document", async () => {
  const figures: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    env = freshEnv({ SELKA_TRACE_STARTUP: "1" });
    const updates = join(env.dir, "updates");
    mkdirSync(updates);
    publishRelease(updates, nextBinary, NEXT_VERSION);
    stack = await startDefaultStack(["--updates-dir", updates]);
    copy = privateAppCopy(env.dir);
    driven = await DrivenApp.start(env.env, [], undefined, copy);
    await driven.waitFor("document.querySelector('.update-notice')");
    const loaded = () => driven!.output.lines.filter((l) => l.startsWith("[startup] document loaded at "));
    const before = loaded().length;
    const clicked = Date.now();
    await driven.click(".update-notice-install");
    await driven.output.waitFor(() => loaded().length > before, 120_000);
    const at = Number(loaded().at(-1)!.split(" ").at(-1));
    figures.push(at - clicked);
    await stopAll({ driven });
    for (const pid of pidsOf(copy)) process.kill(pid, "SIGKILL");
    await stopAll({ env, stack });
    driven = env = stack = copy = undefined;
  }
  const mib = statSync(nextBinary).size / (1024 * 1024);
  console.log(
    `[bench] install (${mib.toFixed(1)} MiB package) to restarted document loaded: ` +
      `median ${median(figures).toFixed(0)} ms, all ${figures.map((f) => f.toFixed(0)).join(", ")} ms`,
  );
});
