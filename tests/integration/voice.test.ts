// Hands-free voice in the real app: espeak-ng speech reaches the browser view's microphone through
// a private PulseAudio server (tests/support/audio.ts), the Silero detector cuts the utterance,
// the local stack's scripted recogniser transcribes it, and the answer is spoken. Also barge-in,
// the avatar's own voice leaking back through open speakers, the energy detector fallback and a
// refused microphone.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import type { Stack } from "../localstack/stack";
import { freshEnv, type AppEnv } from "../support/app";
import { speech, VirtualAudio } from "../support/audio";
import { DrivenApp } from "../support/driver";
import { dismissWelcome, signInWithPassword, startDefaultStack } from "../support/e2e";
import { stopAll } from "../support/teardown";

const SCRIPT = ["今日の天気を教えて", "二つ目の発話です", "三つ目の発話です", "四つ目の発話です"];
const USER_SPEECH = "こんにちは、今日の天気を教えてください";
const AVATAR_SPEECH =
  "今日はとても良い天気ですね。散歩に出かけるのはいかがでしょうか。公園では花が咲いていて、鳥も歌っています。" +
  "お昼ご飯にはサンドイッチを持って行くと楽しいかもしれません。夕方には少し風が出るそうなので、上着を忘れないでください。";

let stack: Stack | undefined;
let env: AppEnv | undefined;
let driven: DrivenApp | undefined;
let audio: VirtualAudio | undefined;
afterEach(async () => {
  await stopAll({ driven, env, stack });
  await audio?.stop();
  driven = env = stack = audio = undefined;
});

async function voiceApp(options: { beforeVoice?: (app: DrivenApp) => Promise<void> } = {}) {
  audio = await VirtualAudio.start();
  const scriptDir = mkdtempSync(join(tmpdir(), "selka-voice-script-"));
  const scriptFile = join(scriptDir, "script.json");
  writeFileSync(scriptFile, JSON.stringify(SCRIPT));
  stack = await startDefaultStack(["--recognizer", "scripted", "--script-file", scriptFile]);
  env = freshEnv(audio.env);
  driven = await DrivenApp.start(env.env);
  await signInWithPassword(driven);
  await dismissWelcome(driven);
  // No unprompted comments: only the user's voice and the answers to it are in the conversation.
  await driven.exec(`window.__selkaStores.settings.getState().setProactiveEnabled(false); return null;`);
  // Voice input is on by default; switch it off so each test can prepare the page first.
  await driven.waitFor(`window.__selkaVoice.detector !== null || document.querySelector("button.voice-toggle")?.dataset.status === "error"`, 90_000);
  await driven.click("button.voice-toggle");
  await driven.waitFor(`document.querySelector("button.voice-toggle").dataset.status === "off"`);
  // A comment the proactive loop made before it was switched off is let finish and cleared.
  await driven.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount === 0`, 30_000);
  await driven.exec(`window.__selkaStores.conversation.setState({ messages: [] }); return null;`);
  await options.beforeVoice?.(driven);
  await driven.click("button.voice-toggle");
  return driven;
}

const voiceStatus = (app: DrivenApp) => app.exec<string>(`return document.querySelector("button.voice-toggle").dataset.status;`);
const messages = (app: DrivenApp) =>
  app.exec<Array<{ role: string; text: string }>>(
    `return window.__selkaStores.conversation.getState().messages.map(({ role, text }) => ({ role, text }));`,
  );

/**
 * Plays long speech as the avatar's, as an answer would, and records when it starts and stops.
 * Yields the speech's length in milliseconds.
 */
async function avatarTalks(app: DrivenApp): Promise<number> {
  const wav = execFileSync("espeak-ng", ["-v", "ja", "--stdout", AVATAR_SPEECH], { maxBuffer: 64 << 20 });
  // espeak-ng writes 16-bit mono; the data size in its header is unreliable on a pipe.
  const lengthMs = ((wav.length - 44) / 2 / wav.readUInt32LE(24)) * 1000;
  await app.exec(
    `window.__talk = { started: null, ended: null, captureAtEnd: null, sawSpeaking: false };
     window.__selkaStores.voice.subscribe((s) => { if (s.captureState === "speaking") window.__talk.sawSpeaking = true; });
     window.__selkaSpeech.playLatestAudio({ audioBase64: arguments[0], audioMimeType: "audio/wav" }, {
       onStart: () => {
         window.__talk.started = performance.now();
         window.__selkaStores.avatarSpeech.getState().incTalking();
       },
       onEnd: () => {
         window.__talk.ended = performance.now();
         window.__talk.captureAtEnd = window.__selkaStores.voice.getState().captureState;
         window.__selkaStores.avatarSpeech.getState().decTalking();
       },
     });
     return null;`,
    wav.toString("base64"),
  );
  try {
    await app.waitFor(`window.__talk.started !== null`, 10_000);
  } catch (e) {
    console.log("DEBUG", JSON.stringify(await app.exec(`return [window.__talk, window.__selkaStores.conversation.getState().messages, window.__selkaStores.avatarSpeech.getState().talkingCount];`)));
    console.log("DEBUG OUT", app.output.lines.filter((l) => /voice|audio|speech|proactive/.test(l)).join("\n"));
    throw e;
  }
  return lengthMs;
}

async function waitListening(app: DrivenApp, detector: "silero" | "energy") {
  await app.waitFor(`window.__selkaVoice.detector === ${JSON.stringify(detector)}`, 60_000);
  expect(await voiceStatus(app)).toBe("listening");
}

// Each test signs in, loads the model runtime and speaks in real time; on a loaded two-core
// machine that takes longer than the suite's default limit.
const LIMIT = 240_000;

describe("hands-free voice", () => {
  it("a spoken utterance becomes a user message and is answered aloud", async () => {
    const app = await voiceApp();
    await waitListening(app, "silero");
    await app.exec(
      `window.__statuses = [];
       new MutationObserver(() => window.__statuses.push(document.querySelector("button.voice-toggle").dataset.status))
         .observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-status"] });
       window.__talked = false;
       window.__selkaStores.avatarSpeech.subscribe((s) => { if (s.talkingCount > 0) window.__talked = true; });
       return null;`,
    );
    audio!.say(speech(USER_SPEECH));
    await app.waitFor(`window.__selkaStores.conversation.getState().messages.some((m) => m.role === "user")`, 30_000);
    // The answer follows the user's message (a proactive comment may sit before it).
    await app.waitFor(
      `window.__selkaStores.conversation.getState().messages.findLastIndex((m) => m.role === "assistant") >
       window.__selkaStores.conversation.getState().messages.findIndex((m) => m.role === "user")`,
      30_000,
    );
    const all = await messages(app);
    const userIndex = all.findIndex((m) => m.role === "user");
    expect(all[userIndex]).toEqual({ role: "user", text: SCRIPT[0] });
    expect(all.slice(userIndex + 1).some((m) => m.role === "assistant" && m.text.includes(SCRIPT[0]))).toBe(true);
    await app.waitFor(`window.__talked`, 20_000);
    const statuses = await app.exec<string[]>(`return window.__statuses;`);
    expect(statuses).toContain("speaking");
    expect(statuses).toContain("transcribing");
    // The streaming socket carried the utterance: no batch fallback was needed.
    expect(driven!.output.lines.join("\n")).toMatch(/\[timing\] transcribe\.stream\.total \d+ms/);
    expect(driven!.output.lines.join("\n")).not.toContain("falling back to batch");
  }, LIMIT);

  it("the user talking over the avatar stops its speech at real start", async () => {
    const app = await voiceApp();
    await waitListening(app, "silero");
    await avatarTalks(app);
    audio!.say(speech(USER_SPEECH));
    await app.waitFor(`window.__talk.ended !== null`, 20_000);
    // Stopped while the user was still speaking, long before the avatar's speech would have ended.
    expect(await app.exec(`return window.__talk.captureAtEnd;`)).toBe("speaking");
    await app.waitFor(`window.__selkaStores.conversation.getState().messages.some((m) => m.role === "user")`, 30_000);
    expect((await messages(app)).find((m) => m.role === "user")).toEqual({ role: "user", text: SCRIPT[0] });
  }, LIMIT);

  it("the avatar's own voice through open speakers does not cut it off and is not sent", async () => {
    const app = await voiceApp();
    await waitListening(app, "silero");
    audio!.setEcho(0.15);
    const lengthMs = await avatarTalks(app);
    await app.waitFor(`window.__talk.ended !== null`, 60_000);
    // It played to its end (a cut would end it within a second or two of the first words).
    const talk = await app.exec<{ started: number; ended: number }>(`return window.__talk;`);
    expect(talk.ended - talk.started).toBeGreaterThan(lengthMs * 0.8);
    // The microphone did hear the avatar: the detector reported speech while it talked.
    expect(await app.exec(`return window.__talk.sawSpeaking;`)).toBe(true);
    await app.waitFor(`window.__selkaStores.voice.getState().captureState === "listening"`, 10_000);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    expect((await messages(app)).filter((m) => m.role === "user")).toEqual([]);
    expect(driven!.output.lines.join("\n")).toContain("[voice] dropped utterance heard while the avatar was talking");
  }, LIMIT);

  it("falls back to the energy detector when the Silero part is unavailable", async () => {
    const app = await voiceApp({
      beforeVoice: (a) => a.exec(`window.__selkaVoice.sileroModelUrl = "/vad/missing.onnx"; return null;`),
    });
    await waitListening(app, "energy");
    await driven!.output.waitFor((line) => line.includes("[voice] Silero VAD unavailable, falling back to energy VAD"));
    audio!.say(speech(USER_SPEECH));
    await app.waitFor(`window.__selkaStores.conversation.getState().messages.some((m) => m.role === "user")`, 30_000);
    expect((await messages(app)).find((m) => m.role === "user")).toEqual({ role: "user", text: SCRIPT[0] });
  }, LIMIT);

  it("shows the error label when the microphone is refused; off and on again retries", async () => {
    // The host grants the microphone to the app's own page without asking, so a refusal (which a
    // platform with its own prompt would produce) is played by the page's media API here.
    const app = await voiceApp({
      beforeVoice: (a) =>
        a.exec(
          `window.__realGetUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
           navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
           return null;`,
        ),
    });
    await app.waitFor(`document.querySelector("button.voice-toggle").dataset.status === "error"`, 30_000);
    expect(await app.exec(`return document.querySelector("button.voice-toggle").getAttribute("aria-label");`)).toBe(
      "マイクを開始できません。権限を確認してください",
    );
    expect(driven!.output.lines.join("\n")).toContain("[voice] mic start failed");
    expect(driven!.output.lines.join("\n")).not.toContain("falling back to energy VAD");
    await app.exec(`navigator.mediaDevices.getUserMedia = window.__realGetUserMedia; return null;`);
    await app.click("button.voice-toggle");
    expect(await voiceStatus(app)).toBe("off");
    await app.click("button.voice-toggle");
    await waitListening(app, "silero");
  }, LIMIT);
});
