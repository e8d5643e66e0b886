// The app without the Cubism Core, the closed runtime that a build may lack: the host is told
// under automation to answer its packed file as missing, so the page loads without it. The avatar
// area says what is missing; chat, hands-free voice and the settings page go on working.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
import { passwordSession, type Stack } from "../localstack/stack";
import { freshEnv, type AppEnv } from "../support/app";
import { speech, VirtualAudio } from "../support/audio";
import { DrivenApp } from "../support/driver";
import { dismissWelcome, signInWithPassword, startDefaultStack } from "../support/e2e";
import { stopAll } from "../support/teardown";

const CORE = "/live2d/core/live2dcubismcore.min.js";
const SCRIPT = ["コアなしでも聞こえる"];

let stack: Stack | undefined;
let env: AppEnv | undefined;
let driven: DrivenApp | undefined;
let audio: VirtualAudio | undefined;
afterEach(async () => {
  await stopAll({ driven, env, stack });
  await audio?.stop();
  driven = env = stack = audio = undefined;
});

const messages = (app: DrivenApp) =>
  app.exec<Array<{ role: string; kind: string; text: string }>>(
    `return window.__selkaStores.conversation.getState().messages.map(({ role, kind, text }) => ({ role, kind, text }));`,
  );

it("without the Cubism Core, chat, voice and settings still work", { timeout: 240_000 }, async () => {
  audio = await VirtualAudio.start();
  const scriptDir = mkdtempSync(join(tmpdir(), "selka-no-core-script-"));
  const scriptFile = join(scriptDir, "script.json");
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  stack = await startDefaultStack(["--recognizer", "scripted", "--script-file", scriptFile]);
  env = freshEnv({ ...audio.env, SELKA_AUTOMATION_WITHHOLD_ASSETS: CORE });
  driven = await DrivenApp.start(env.env);
  const app = driven;
  await signInWithPassword(app);
  await dismissWelcome(app);
  await app.exec(`window.__selkaStores.settings.getState().setProactiveEnabled(false); return null;`);

  // The page really ran without the Core, and the avatar area says so instead of drawing.
  expect(await app.execAsync<number>(`return (await fetch(${JSON.stringify(CORE)})).status;`)).toBe(404);
  expect(await app.exec<boolean>(`return window.Live2DCubismCore === undefined;`)).toBe(true);
  await app.waitFor(`document.querySelector(".avatar-error")?.textContent.includes("Live2D Cubism Core が未ロード")`);
  expect(await app.exec<number>(`return window.__selkaAvatar.stats.modelLoads;`)).toBe(0);

  // Chat: a typed message is answered, and the answer is spoken.
  await app.type("textarea.text-field-full", "コアがなくても話せる？\uE007");
  await app.waitFor(
    `window.__selkaStores.conversation.getState().messages.some((m) => m.role === "assistant" && m.kind === "manual")`,
    30_000,
  );
  const [question, answer] = (await messages(app)).filter((m) => m.kind === "manual");
  expect(question).toEqual({ role: "user", kind: "manual", text: "コアがなくても話せる？" });
  expect(answer!.text).toContain("「コアがなくても話せる？」");
  await app.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount > 0`, 20_000);
  await app.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount === 0`, 60_000);

  // Voice: listening with the Silero detector, and a spoken utterance becomes the next message.
  await app.waitFor(`window.__selkaVoice.detector === "silero"`, 90_000);
  expect(await app.exec<string>(`return document.querySelector("button.voice-toggle").dataset.status;`)).toBe(
    "listening",
  );
  audio.say(speech("こんにちは、今日の天気を教えてください"));
  await app.waitFor(
    `window.__selkaStores.conversation.getState().messages.filter((m) => m.role === "user").length === 2`,
    60_000,
  );
  expect((await messages(app)).filter((m) => m.role === "user").at(-1)!.text).toBe(SCRIPT[0]);

  // Settings: the page opens, and a character chosen there is saved on the server.
  await app.click("[role=tab][aria-label=Settings]");
  await app.waitFor(`document.querySelector(".settings-page")`);
  await app.click(`input[name=characterType][value=haru]`);
  await app.waitFor(`window.__selkaStores.settings.getState().characterType === "haru"`);
  const { access_token } = await passwordSession(stack);
  let saved: unknown;
  for (let tries = 0; tries < 50; tries += 1) {
    const res = await fetch(`${stack.backendUrl}/api/settings`, {
      headers: { authorization: `Bearer ${access_token}` },
    });
    saved = ((await res.json()) as { characterType?: unknown }).characterType;
    if (saved === "haru") break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  expect(saved).toBe("haru");
  await app.click("[role=tab][aria-label=Home]");
  await app.waitFor(`document.querySelector(".avatar-error")?.textContent.includes("Live2D Cubism Core が未ロード")`);

  // Nothing failed on the way: no policy violation, no uncaught error.
  const output = driven.output.lines.join("\n");
  expect(output).not.toContain("[csp]");
  expect(output).not.toMatch(/Unhandled|TypeError|ReferenceError/);
});
