// The conversation in the real app against the local stack: a typed message with the screen
// capture and spoken answer, mute, a failed send and its retry, a proactive comment, and
// screenshots of the home view at both layouts.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { appPids, repoRoot, waitUntil, windowsOf, x11 } from "../support/app";
import type { DrivenApp } from "../support/driver";
import { startDefaultStack } from "../support/e2e";
import { it } from "../support/fixture";

const artifacts = join(repoRoot, "tests", "artifacts");
mkdirSync(artifacts, { recursive: true });

const messages = (app: DrivenApp) =>
  app.exec<Array<{ role: string; kind: string; text: string }>>(
    `return window.__selkaStores.conversation.getState().messages.map(({ role, kind, text }) => ({ role, kind, text }));`,
  );

/** Records the avatar's speech state on every change, from now on. */
async function recordSpeech(app: DrivenApp) {
  await app.exec(`
    window.__speech = [];
    window.__selkaStores.avatarSpeech.subscribe((s) => window.__speech.push([s.talkingCount, s.mouth]));`);
}

describe("typed conversation", () => {
  it("shows the message at once, sends the screen and the text, and speaks the answer", async ({ e2e }) => {
    const app = await e2e.signedIn();
    // The proactive loop, which a slow machine may reach before the text is typed, is switched
    // off; a comment it already asked for may still land, so only the manual messages count.
    await app.exec(`window.__selkaStores.settings.getState().setProactiveEnabled(false); return null;`);
    await recordSpeech(app);
    await app.type("textarea.text-field-full", "こんにちは、今日の予定は？\uE007");
    // The user's bubble and the thinking indicator come before the answer.
    await app.waitFor(`document.querySelector('.bubble-user')?.textContent === 'こんにちは、今日の予定は？'`, 5_000);
    await app.waitFor(
      `document.querySelector('.bubble-assistant.thinking') || document.querySelectorAll('.bubble-assistant').length`,
      5_000,
    );
    await app.waitFor(
      `window.__selkaStores.conversation.getState().messages.some((m) => m.role === "assistant" && m.kind === "manual")`,
      30_000,
    );
    const [user, answer, ...rest] = (await messages(app)).filter((m) => m.kind === "manual");
    expect(rest).toEqual([]);
    expect(user).toEqual({ role: "user", kind: "manual", text: "こんにちは、今日の予定は？" });
    // The local engine quotes the text and measures the JPEG it received: the 1920 × 1080 display.
    expect(answer!.role).toBe("assistant");
    expect(answer!.text).toContain("「こんにちは、今日の予定は？」");
    expect(answer!.text).toContain("1920×1080");
    // The speech played: talking, then back to a closed mouth with nobody talking.
    await app.waitFor(`window.__speech.some(([count]) => count === 1)`, 20_000);
    await app.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount === 0`, 30_000);
    const speech = await app.exec<Array<[number, string]>>(`return window.__speech;`);
    expect(Math.max(...speech.map(([c]) => c))).toBe(1);
    expect(speech.at(-1)).toEqual([0, "closed"]);
    expect(await app.exec(`return window.__selkaStores.conversation.getState().sendStatus;`)).toBe("done");
  });

  it("asks for no speech while muted", async ({ e2e }) => {
    const app = await e2e.signedIn();
    await recordSpeech(app);
    await app.exec(`window.__selkaStores.settings.getState().toggleMuted(); return null;`);
    await app.type("textarea.text-field-full", "静かにね\uE007");
    await app.waitFor(`document.querySelectorAll('.bubble-assistant:not(.thinking)').length === 1`, 30_000);
    await new Promise((r) => setTimeout(r, 1_000));
    expect(await app.exec(`return window.__speech.some(([count]) => count > 0);`)).toBe(false);
  });

  it("shows the failure row when the backend is unreachable, and もう一度送る sends again", async ({ e2e }) => {
    // The stack keeps its data, so the restarted one still knows the account and its secret.
    const data = mkdtempSync(join(tmpdir(), "selka-stack-keep-"));
    const app = await e2e.signedIn({ stackData: data });
    await e2e.stack!.stop();
    e2e.stack = undefined;
    try {
      await app.type("textarea.text-field-full", "届くかな\uE007");
      await app.waitFor(`document.querySelector('.send-failed')?.textContent.includes('送れなかったみたい')`, 30_000);
      e2e.stack = await startDefaultStack([], data);
      await app.execAsync(`
        const button = [...document.querySelectorAll(".send-failed button")].find((b) => b.textContent.includes("もう一度送る"));
        button.click();`);
      await app.waitFor(`window.__selkaStores.conversation.getState().sendStatus === "done"`, 30_000);
      const all = await messages(app);
      expect(all.filter((m) => m.role === "user").map((m) => m.text)).toEqual(["届くかな", "届くかな"]);
      expect(all.at(-1)!.role).toBe("assistant");
      expect(all.at(-1)!.text).toContain("「届くかな」");
    } finally {
      rmSync(data, { recursive: true, force: true });
    }
  });
});

describe("proactive comments", () => {
  it("comments on its own about 15 s after sign-in when there is something new on screen", async ({ e2e }) => {
    const app = await e2e.signedIn();
    // Something appears on screen in front of the app.
    const extraWindow = spawn("xmessage", ["-geometry", "600x400+100+100", "-bg", "orange", "新しいウィンドウ"], {
      env: process.env,
    });
    e2e.beforeAppStops(() => extraWindow.kill());
    const started = Date.now();
    await app.waitFor(
      `window.__selkaStores.conversation.getState().messages.some((m) => m.kind === "proactive" && m.role === "assistant")`,
      40_000,
    );
    expect(Date.now() - started).toBeGreaterThan(5_000);
  });
});

describe("home view screenshots", () => {
  it("is laid out at 960 × 600 and below the 48 rem breakpoint", async ({ e2e }) => {
    const app = await e2e.signedIn();
    await app.type("textarea.text-field-full", "スクリーンショット用のメッセージ\uE007");
    await app.waitFor(`document.querySelectorAll('.bubble-assistant:not(.thinking)').length === 1`, 30_000);
    const pid = appPids(e2e.home)[0]!;
    const win = windowsOf(pid)[0]!;
    x11("import", ["-window", win, join(artifacts, "home-960x600.png")]);
    const wide = await app.exec<number>(`return document.documentElement.clientWidth;`);
    expect(wide).toBe(960);
    x11("xdotool", ["windowsize", win, "700", "600"]);
    await waitUntil(
      async () => (await app.exec<number>(`return document.documentElement.clientWidth;`)) === 700,
      5_000,
      "the resize",
    );
    await new Promise((r) => setTimeout(r, 500));
    x11("import", ["-window", win, join(artifacts, "home-700x600.png")]);
  });
});
