// The app as the Debian package installs it: it starts with its browser view's extension, a
// pavochat: link opened through the desktop reaches it, and its updater leaves updating to the
// package manager.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
import type { Stack } from "../localstack/stack";
import { appBinary, appPids, freshEnv, type AppEnv } from "../support/app";
import { DrivenApp } from "../support/driver";
import { SIGN_IN, startDefaultStack } from "../support/e2e";
import { mappedFiles, webProcesses } from "../support/processTree";
import { stopAll } from "../support/teardown";
import { NEXT_VERSION, nextBinary, publishRelease, sha256 } from "../support/updates";

let env: AppEnv | undefined;
let driven: DrivenApp | undefined;
let stack: Stack | undefined;
afterEach(async () => {
  await stopAll({ driven, env, stack });
  driven = env = stack = undefined;
});

it("starts, receives deep links and defers updates to the package manager", async () => {
  expect(appBinary).toBe("/usr/bin/selka-rezi");
  env = freshEnv();
  const updates = join(env.dir, "updates");
  mkdirSync(updates);
  publishRelease(updates, nextBinary, NEXT_VERSION);
  stack = await startDefaultStack(["--updates-dir", updates]);
  const before = sha256(appBinary);

  driven = await DrivenApp.start(env.env);
  await driven.waitFor(SIGN_IN);
  // The browser view finds its extension in the package's private library folder.
  const web = webProcesses(appPids(env.env.HOME!)[0]!);
  expect(web.length).toBeGreaterThan(0);
  for (const pid of web) {
    expect(mappedFiles(pid, "libselka-web-extension.so")).toEqual([
      "/usr/lib/selka-rezi/web-extensions/libselka-web-extension.so",
    ]);
  }
  await driven.execAsync(`
    window.__links = [];
    await window.__SELKA_IPC__.listen("deep-link://new-url", (urls) => window.__links.push(...urls));`);
  // The desktop opens the link with the packaged entry's command, a second start of the app.
  execFileSync("gio", ["open", "pavochat://auth/callback?code=from-the-desktop"], { env: env.env });
  await driven.waitFor(`window.__links.includes("pavochat://auth/callback?code=from-the-desktop")`);

  // The package manager owns this copy: the check answers "no update" and says why once, so no
  // notice offers an install that can only fail.
  const line = await driven.output.waitFor((l) => l.startsWith("updater: no update is offered"), 30_000);
  expect(line).toContain("Update it through your package manager");
  await new Promise((resolve) => setTimeout(resolve, 1000));
  expect(await driven.exec("return document.querySelector('.update-notice') === null")).toBe(true);
  expect(driven.output.lines.filter((l) => l.startsWith("updater: no update is offered"))).toHaveLength(1);
  expect(sha256(appBinary)).toBe(before);
  // Nothing was downloaded.
  expect(stack.log()).not.toContain("update package");
});
