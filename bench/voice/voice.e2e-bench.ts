// Voice figures in the real app against the local stack, measured side by side in one run:
//  - Silero model time per 32 ms frame in the browser view (median, p99, share of real time)
//  - end of speech → transcript handed to the send, streaming versus batch (scripted recogniser)
//  - detection onset: speech entering the microphone → the detector reporting speech
//  - CPU of the web process while listening to silence, voice on versus off
// Run: scripts/test-session.sh -- npx vitest run --config bench/vitest.config.ts bench/voice
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, it } from "vitest";
import type { Stack } from "../../tests/localstack/stack";
import { appPids, freshEnv, killApps, type AppEnv } from "../../tests/support/app";
import { speech, VirtualAudio } from "../../tests/support/audio";
import { DrivenApp } from "../../tests/support/driver";
import { cpuSeconds, webProcesses } from "../../tests/support/processTree";
import { dismissWelcome, signInWithPassword, startDefaultStack } from "../../tests/support/e2e";
import { median, quantile } from "../../tests/support/stats";

const FRAMES = Number(process.env.VAD_FRAMES ?? 1000);
const UTTERANCES = Number(process.env.UTTERANCES ?? 5);
const CPU_SECONDS = Number(process.env.CPU_SECONDS ?? 10);
const PHRASES = ["今日の天気を教えて", "明日の予定はありますか", "少し休憩しましょう"];

let stack: Stack | undefined;
let env: AppEnv | undefined;
let app: DrivenApp | undefined;
let audio: VirtualAudio | undefined;
afterAll(async () => {
  await app?.quit();
  if (env) killApps(env.env.HOME!);
  env?.cleanup();
  await stack?.stop();
  await audio?.stop();
});

const fmt = (x: number) => x.toFixed(1);

/** CPU seconds (user + system) of the app's web process so far. */
function webProcessCpu(home: string): number {
  return webProcesses(appPids(home)[0]!).reduce((t, pid) => t + cpuSeconds(pid), 0);
}

async function cpuShare(home: string, seconds: number): Promise<number> {
  const before = webProcessCpu(home);
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  return ((webProcessCpu(home) - before) / seconds) * 100;
}

async function utterance(text: string, streaming: boolean) {
  await app!.exec(
    `window.__selkaVoice.disableStreaming = ${!streaming};
     window.__m = { speakingAt: null, endAt: null, sentAt: null };
     const voice = window.__selkaStores.voice;
     let last = voice.getState().captureState;
     window.__unsubV?.(); window.__unsubC?.();
     window.__unsubV = voice.subscribe((s) => {
       if (s.captureState === last) return;
       last = s.captureState;
       if (s.captureState === "speaking" && window.__m.speakingAt === null) window.__m.speakingAt = Date.now();
       if (s.captureState === "listening" && window.__m.speakingAt !== null) window.__m.endAt = performance.now();
     });
     const count = window.__selkaStores.conversation.getState().messages.length;
     window.__unsubC = window.__selkaStores.conversation.subscribe((s) => {
       if (window.__m.sentAt === null && s.messages.length > count && s.messages.at(-1).role === "user") window.__m.sentAt = performance.now();
     });
     return null;`,
  );
  audio!.say(speech(text));
  await app!.waitFor(`window.__m.sentAt !== null`, 60_000);
  const m = await app!.exec<{ speakingAt: number; endAt: number; sentAt: number }>(`return window.__m;`);
  // Let the answer arrive and its speech finish so the next utterance starts from quiet.
  await app!.waitFor(`window.__selkaStores.conversation.getState().sendStatus !== "sending"`, 60_000);
  await app!.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount === 0`, 60_000);
  return { onset: m.speakingAt - audio!.speechStartedAt, endToSend: m.sentAt - m.endAt };
}

it("voice figures", async () => {
  audio = await VirtualAudio.start();
  const dir = mkdtempSync(join(tmpdir(), "selka-voice-bench-"));
  writeFileSync(join(dir, "script.json"), JSON.stringify(PHRASES));
  stack = await startDefaultStack(["--recognizer", "scripted", "--script-file", join(dir, "script.json")]);
  env = freshEnv(audio.env);
  app = await DrivenApp.start(env.env);
  await signInWithPassword(app);
  await dismissWelcome(app);
  // Answers are not spoken, so the avatar's voice never meets the microphone during the run.
  await app.exec(`window.__selkaStores.settings.getState().toggleMuted(); return null;`);
  await app.waitFor(`window.__selkaVoice.detector === "silero"`, 60_000);

  // Model time per frame, on frames of real speech, in the browser view's own runtime.
  const frames = Array.from(speech("こんにちは、今日はとても良い天気ですね。散歩に行きましょう。"));
  const times = await app.execAsync<number[]>(
    `const part = await window.__selkaVoice.loadSileroPart();
     const model = await part.loadSileroModel();
     const samples = Float32Array.from(a[0], (s) => s / 32768);
     let state = model.initialState();
     const times = [];
     for (let i = 0; i < a[1]; i += 1) {
       const offset = (i * 512) % (samples.length - 512);
       const frame = samples.slice(offset, offset + 512);
       const t0 = performance.now();
       state = (await model.run(frame, state)).state;
       times.push(performance.now() - t0);
     }
     model.release();
     return times;`,
    frames,
    FRAMES,
  );

  const cpuListening = await cpuShare(env.env.HOME!, CPU_SECONDS);

  const streaming: Array<{ onset: number; endToSend: number }> = [];
  const batch: Array<{ onset: number; endToSend: number }> = [];
  for (let i = 0; i < UTTERANCES; i += 1) {
    streaming.push(await utterance(PHRASES[i % PHRASES.length]!, true));
    batch.push(await utterance(PHRASES[i % PHRASES.length]!, false));
  }

  await app.click("button.voice-toggle");
  await app.waitFor(`document.querySelector("button.voice-toggle").dataset.status === "off"`);
  const cpuOff = await cpuShare(env.env.HOME!, CPU_SECONDS);

  const onsets = [...streaming, ...batch].map((r) => r.onset);
  console.log(
    [
      "",
      `voice figures (${FRAMES} model runs, ${UTTERANCES} utterances each way, ${CPU_SECONDS} s CPU windows)`,
      `  Silero model per 32 ms frame:     median ${times.length ? median(times).toFixed(2) : "-"} ms, p99 ${quantile(times, 0.99).toFixed(2)} ms, ` +
        `${((median(times) / 32) * 100).toFixed(1)} % of real time`,
      `  end of speech → send, streaming:  median ${fmt(median(streaming.map((r) => r.endToSend)))} ms (max ${fmt(Math.max(...streaming.map((r) => r.endToSend)))})`,
      `  end of speech → send, batch:      median ${fmt(median(batch.map((r) => r.endToSend)))} ms (max ${fmt(Math.max(...batch.map((r) => r.endToSend)))})`,
      `  detection onset after speech:     median ${fmt(median(onsets))} ms (min ${fmt(Math.min(...onsets))}, max ${fmt(Math.max(...onsets))})`,
      `  web process CPU, silence:         listening ${fmt(cpuListening)} %, voice off ${fmt(cpuOff)} % of one core`,
      "",
    ].join("\n"),
  );
});
