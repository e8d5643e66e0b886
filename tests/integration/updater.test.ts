// The update channel end to end: the real app (a private copy) against the local stack serving
// releases signed with the TEST keys.
import { existsSync, mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { waitUntil, windowsOf } from "../support/app";
import type { DrivenApp } from "../support/driver";
import { SIGN_IN } from "../support/e2e";
import { it, type E2E } from "../support/fixture";
import { NEXT_VERSION, nextBinary, pidsOf, privateAppCopy, publishRelease, sha256 } from "../support/updates";

const NOTICE = "document.querySelector('.update-notice')";
const FAILED = "アップデートに失敗しました。時間をおいて再度お試しください。";

/** The local stack serving `release`, and the app started from a private copy it may replace. */
async function startWithChannel(e2e: E2E, release?: { key: string }) {
  const env = e2e.environment({ SELKA_TRACE_STARTUP: "1" });
  const updates = join(env.dir, "updates");
  mkdirSync(updates);
  if (release) publishRelease(updates, nextBinary, NEXT_VERSION, release.key);
  const stack = await e2e.startStack(["--updates-dir", updates]);
  const copy = privateAppCopy(env.dir);
  e2e.beforeAppStops(async () => {
    await e2e.driven?.quit();
    e2e.driven = undefined;
    // The restarted app no longer belongs to the driver: end it by its executable's path.
    for (const pid of pidsOf(copy)) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // already gone
      }
    }
  });
  const driven = await e2e.start({ binary: copy });
  return { updates, stack, copy, driven };
}

/**
 * Logs every progress text the notice shows, however briefly, as "[test] progress …" lines on the
 * app's standard output, which outlive the page when the app restarts.
 */
async function recordProgressTexts(app: DrivenApp) {
  await app.exec(`
    let last = null;
    new MutationObserver(() => {
      const p = document.querySelector('.update-notice-progress p');
      const bar = document.querySelector('.update-notice-progress progress');
      const text = p ? p.textContent + " bar=" + (bar.hasAttribute("value") ? bar.value : "indefinite") : null;
      if (text && text !== last) console.log("[test] progress " + text);
      last = text;
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
}

function progressSeen(app: DrivenApp): string[] {
  return app.output.lines
    .filter((l) => l.startsWith("[test] progress "))
    .map((l) => l.slice("[test] progress ".length));
}

describe("update channel", () => {
  it("offers a signed newer release, installs it with progress and restarts into it", async ({ e2e }) => {
    expect(existsSync(nextBinary), `${nextBinary} is built with the tests`).toBe(true);
    const { stack, copy, driven } = await startWithChannel(e2e, { key: "test-release.key" });
    // The offer shows over the sign-in screen.
    await driven.waitFor(`${NOTICE} && ${SIGN_IN}`);
    const texts = await driven.exec<string>(`return ${NOTICE}.innerText;`);
    expect(texts).toContain(`バージョン ${NEXT_VERSION} を利用できます`);
    expect(texts).toContain("アップデートするとアプリを再起動します。");
    await stack.waitForLog(/update check from selka-rezi\/0\.1\.2 \(linux-x86_64\): manifest served/);

    const [pid] = pidsOf(copy);
    expect(pid).toBeGreaterThan(0);
    await recordProgressTexts(driven);
    const loads = driven.output.lines.filter((l) => l.startsWith("[startup] document loaded")).length;
    await driven.click(".update-notice-install");

    // The same process (exec keeps the pid) now runs the new program and asks the channel again
    // as 0.1.3, which is not offered an update of itself.
    await stack.waitForLog(/update check from selka-rezi\/0\.1\.3 \(linux-x86_64\)/, 60_000);
    await driven.output.waitFor(
      () => driven.output.lines.filter((l) => l.startsWith("[startup] document loaded")).length > loads,
      60_000,
    );
    // The download showed its progress, rising to a full bar.
    const seen = progressSeen(driven);
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.at(-1)).toBe("ダウンロード中… 100% bar=100");
    const percents = seen.map((t) => Number(/(\d+)%/.exec(t)?.[1] ?? 0));
    expect(percents).toEqual([...percents].sort((a, b) => a - b));
    expect(sha256(copy)).toBe(sha256(nextBinary));
    expect(pidsOf(copy)).toEqual([pid]);
    await waitUntil(() => windowsOf(pid!).length === 1, 20_000, "the restarted window");
    expect(driven.output.lines.join("\n")).not.toContain("[updater] install failed");
    // Nothing but the program is left in its folder.
    expect(readdirSync(join(copy, ".."))).toEqual(["selka-rezi"]);
  });

  it("refuses a release signed with another key and leaves the program untouched", async ({ e2e }) => {
    const { copy, driven } = await startWithChannel(e2e, { key: "other.key" });
    const before = sha256(copy);
    await driven.waitFor(NOTICE);
    await driven.click(".update-notice-install");
    await driven.waitFor(`${NOTICE}.innerText.includes(${JSON.stringify(FAILED)})`, 60_000);
    const line = await driven.output.waitFor((l) => l.startsWith("[updater] install failed"));
    expect(line).toContain("signed with another key");
    expect(sha256(copy)).toBe(before);
    // The offer stays open: both buttons work again.
    expect(
      await driven.exec(`return [...document.querySelectorAll('.update-notice button')].map((b) => b.disabled);`),
    ).toEqual([false, false]);
    expect(await driven.exec(`return !!${SIGN_IN};`)).toBe(true);
  });

  it("shows nothing when the channel answers 204 or cannot be reached, and the app runs on", async ({ e2e }) => {
    const started = await startWithChannel(e2e);
    const { stack, copy } = started;
    let driven = started.driven;
    await stack.waitForLog(/update check from selka-rezi\/0\.1\.2 \(linux-x86_64\): no update/);
    await driven.waitFor(SIGN_IN);
    expect(await driven.exec(`return !!${NOTICE};`)).toBe(false);
    await driven.quit();
    e2e.driven = undefined;
    // A start while the last instance is still on its way out would only hand over to it.
    await waitUntil(() => pidsOf(copy).length === 0, 10_000, "the app to end");

    // No stack at all: the check fails, is logged, and the sign-in screen is there as usual.
    await stack.stop();
    e2e.stack = undefined;
    driven = await e2e.start({ binary: copy });
    const line = await driven.output.waitFor((l) => l.startsWith("[updater] update check failed"), 30_000);
    expect(line).toContain("127.0.0.1:5174");
    await driven.waitFor(SIGN_IN);
    expect(await driven.exec(`return !!${NOTICE};`)).toBe(false);
  });
});
