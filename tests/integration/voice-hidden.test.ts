// Hands-free voice while the page is hidden: the window is wholly covered by another program's
// window (or minimised), so the host unmaps the view, the page is `hidden`, the avatar draws
// nothing and WebKit may throttle the page's timers. The user's utterance must still be cut, sent
// and transcribed, the answer must still reach the speakers, and talking over it must stop it.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import type { Stack } from "../localstack/stack";
import { coverScreen, freshEnv, waitUntil, type AppEnv } from "../support/app";
import { speech, VirtualAudio } from "../support/audio";
import { DrivenApp } from "../support/driver";
import { dismissWelcome, signInWithPassword, startDefaultStack } from "../support/e2e";
import { stopAll } from "../support/teardown";

const SCRIPT = ["今日の天気を教えて", "二つ目の発話です"];
let stack: Stack | undefined;
let env: AppEnv | undefined;
let driven: DrivenApp | undefined;
let audio: VirtualAudio | undefined;
let speaker: ChildProcess | undefined;
let uncover: (() => Promise<void>) | undefined;
afterEach(async () => {
  await uncover?.();
  speaker?.kill();
  await stopAll({ driven, env, stack });
  await audio?.stop();
  driven = env = stack = audio = speaker = uncover = undefined;
});

/** Date.now() of every 20 ms of the speaker sink's output that is not silence. */
function listenToSpeaker(room: VirtualAudio): number[] {
  const loud: number[] = [];
  speaker = spawn(
    "parec",
    ["--device=speaker.monitor", "--rate=16000", "--channels=1", "--format=s16le", "--raw", "--latency-msec=20"],
    { env: { ...process.env, ...room.env }, stdio: ["ignore", "pipe", "ignore"] },
  );
  let carry = Buffer.alloc(0);
  speaker.stdout!.on("data", (chunk: Buffer) => {
    carry = Buffer.concat([carry, chunk]);
    for (; carry.length >= 640; carry = carry.subarray(640)) {
      let sum = 0;
      for (let i = 0; i < 640; i += 2) sum += carry.readInt16LE(i) ** 2;
      if (Math.sqrt(sum / 320) > 300) loud.push(Date.now());
    }
  });
  return loud;
}

describe("hands-free voice in a hidden page", () => {
  it("while the window is covered, an utterance becomes a user message, is answered aloud and talking over the answer stops it", async () => {
    audio = await VirtualAudio.start();
    const scriptDir = mkdtempSync(join(tmpdir(), "selka-voice-script-"));
    writeFileSync(join(scriptDir, "script.json"), JSON.stringify(SCRIPT));
    stack = await startDefaultStack(["--recognizer", "scripted", "--script-file", join(scriptDir, "script.json")]);
    env = freshEnv(audio.env);
    driven = await DrivenApp.start(env.env);
    const app = driven;
    await signInWithPassword(app);
    await dismissWelcome(app);
    await app.exec(`window.__selkaStores.settings.getState().setProactiveEnabled(false); return null;`);
    await app.waitFor(`window.__selkaVoice.detector === "silero"`, 90_000);
    await app.waitFor(`window.__selkaAvatar.stats.frames > 0`, 60_000);
    // A comment made before the proactive loop was switched off is let finish.
    await app.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount === 0`, 30_000);
    const loud = listenToSpeaker(audio);

    uncover = coverScreen();
    await app.waitFor(`document.visibilityState === "hidden"`, 10_000);
    await new Promise((r) => setTimeout(r, 1500));
    await app.exec(
      `const conversation = window.__selkaStores.conversation;
       window.__hidden = { frames: window.__selkaAvatar.stats.frames, shown: 0, talkAt: null, stopAt: null, captureAtStop: null };
       document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") window.__hidden.shown += 1; });
       conversation.setState({ messages: [] });
       window.__selkaStores.avatarSpeech.subscribe((s, p) => {
         if (!conversation.getState().messages.some((m) => m.role === "user")) return;
         if (p.talkingCount === 0 && s.talkingCount > 0 && window.__hidden.talkAt === null) window.__hidden.talkAt = Date.now();
         if (p.talkingCount > 0 && s.talkingCount === 0 && window.__hidden.talkAt !== null && window.__hidden.stopAt === null) {
           window.__hidden.stopAt = Date.now();
           window.__hidden.captureAtStop = window.__selkaStores.voice.getState().captureState;
         }
       });
       return null;`,
    );
    const userTexts = async () =>
      app.exec<string[]>(
        `return window.__selkaStores.conversation.getState().messages.filter((m) => m.role === "user").map((m) => m.text);`,
      );
    const utterance = speech("こんにちは、今日の天気を教えてください");
    audio.say(utterance);
    await app.waitFor(`window.__hidden.talkAt !== null`, 30_000);
    expect(await userTexts()).toEqual([SCRIPT[0]]);
    const talkAt = await app.exec<number>(`return window.__hidden.talkAt;`);
    // The answer reaches the speakers: a second of sound.
    await waitUntil(() => loud.filter((t) => t >= talkAt).length >= 50, 20_000, "the answer's sound");
    // No echo comes back (headphones): the canceller hears that on the answer's first seconds.
    await app.waitFor(`window.__selkaVoice.echo.converged`, 10_000);

    // The user talks over it: the speech stops while they are still speaking, and what they said is
    // the next user message.
    audio.say(utterance);
    await app.waitFor(`window.__hidden.stopAt !== null`, 30_000);
    expect(await app.exec(`return window.__hidden.captureAtStop;`)).toBe("speaking");
    await app.waitFor(
      `window.__selkaStores.conversation.getState().messages.filter((m) => m.role === "user").length === 2`,
      30_000,
    );
    expect(await userTexts()).toEqual(SCRIPT);
    const stopAt = await app.exec<number>(`return window.__hidden.stopAt;`);
    await new Promise((r) => setTimeout(r, 500));
    expect(loud.filter((t) => t > stopAt + 300 && t < stopAt + 500)).toEqual([]);

    // All the while the page stayed hidden and drew nothing.
    const after = await app.exec<{ frames: number; shown: number; nowFrames: number; ticker: boolean; state: string }>(
      `return { ...window.__hidden, nowFrames: window.__selkaAvatar.stats.frames,
         ticker: window.__selkaAvatar.inspect().tickerRunning, state: document.visibilityState };`,
    );
    expect(after).toMatchObject({ shown: 0, nowFrames: after.frames, ticker: false, state: "hidden" });
  }, 240_000);
});
