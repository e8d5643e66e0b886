// The real app in the test room, signed in with voice listening through the Silero detector and
// the proactive comments off, against a local stack whose recogniser answers with `phrases`: the
// set-up the echo benchmarks share.
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Stack } from "../../tests/localstack/stack";
import { freshEnv, killApps, type AppEnv } from "../../tests/support/app";
import { VirtualAudio } from "../../tests/support/audio";
import { DrivenApp } from "../../tests/support/driver";
import { dismissWelcome, signInWithPassword, startDefaultStack } from "../../tests/support/e2e";

export interface VoiceRoom {
  audio: VirtualAudio;
  app: DrivenApp;
}

let stack: Stack | undefined;
let env: AppEnv | undefined;
let app: DrivenApp | undefined;
let audio: VirtualAudio | undefined;

export async function startVoiceRoom(phrases: string[]): Promise<VoiceRoom> {
  audio = await VirtualAudio.start();
  const dir = mkdtempSync(join(tmpdir(), "selka-echo-bench-"));
  writeFileSync(join(dir, "script.json"), JSON.stringify(phrases));
  stack = await startDefaultStack(["--recognizer", "scripted", "--script-file", join(dir, "script.json")]);
  env = freshEnv(audio.env);
  app = await DrivenApp.start(env.env);
  await signInWithPassword(app);
  await dismissWelcome(app);
  await app.exec(`window.__selkaStores.settings.getState().setProactiveEnabled(false); return null;`);
  await app.waitFor(`window.__selkaVoice.detector === "silero"`, 90_000);
  return { audio, app };
}

/** Stops whatever startVoiceRoom got to start. */
export async function stopVoiceRoom(): Promise<void> {
  await app?.quit();
  if (env) killApps(env.env.HOME!);
  env?.cleanup();
  await stack?.stop();
  await audio?.stop();
  app = env = stack = audio = undefined;
}
