// Echo cancellation figures of the capture path's canceller (speexdsp's), in one run:
//  - the canceller alone (the module the build made, in this process): CPU per second of audio at
//    48 kHz, and the delay it adds before a detector sees a sample;
//  - the real app with its own output routed back into the microphone 6 dB down (tests/support/
//    audio.ts): false starts from the echo alone over ANSWERS spoken answers, the echo return loss
//    enhancement after convergence over those answers, and the detection of a user utterance
//    during the answer at -10, -20 and -30 dB relative to the echo, TRIALS each.
// Run: scripts/test-session.sh -- npx vitest run --config bench/vitest.config.ts bench/echo
import { afterAll, beforeAll, it } from "vitest";
import { waitUntil } from "../../tests/support/app";
import { activeLevel, speech, type VirtualAudio } from "../../tests/support/audio";
import type { DrivenApp } from "../../tests/support/driver";
import { EchoCanceller, type EchoCancellerState } from "../../voice/echo/echoCanceller";
import { loadEchoModule, mix, pseudoSpeech, random } from "../../voice/echo/testing/signals";
import { startVoiceRoom, stopVoiceRoom } from "./voiceRoom";

const ANSWERS = Number(process.env.ANSWERS ?? 20);
const TRIALS = Number(process.env.TRIALS ?? 20);
const LEVELS_DB = [-10, -20, -30];
const ECHO_GAIN = 0.5;
const PHRASES = ["今日の天気を教えて", "明日の予定はありますか", "少し休憩しましょう", "音楽をかけてください"];
const TYPED = "こんにちは、今日の予定を教えて";

let app: DrivenApp | undefined;
let audio: VirtualAudio | undefined;
afterAll(stopVoiceRoom);

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const fmt = (x: number, digits = 1) => x.toFixed(digits);

/** CPU per second of audio and the delay the canceller adds, measured on the module itself. */
function cancellerAlone() {
  const rate = 48000;
  const seconds = 60;
  const played = pseudoSpeech(seconds, rate, 3, 0.2);
  const mic = mix(
    played.map((_, i) => (i >= 0.15 * rate ? played[i - Math.round(0.15 * rate)]! * 0.5 : 0)),
    pseudoSpeech(seconds, rate, 4, 0.01),
  );
  const canceller = new EchoCanceller(loadEchoModule(), rate);
  const t0 = process.cpuUsage();
  for (let at = 0; at < mic.length; at += 128)
    canceller.process(mic.subarray(at, at + 128), played.subarray(at, at + 128));
  const used = process.cpuUsage(t0);
  canceller.destroy();
  const cpuShare = ((used.user + used.system) / 1e6 / seconds) * 100;

  // The delay: a noise burst with nothing playing, found again in the output by correlation.
  const next = random(9);
  const burst = new Float32Array(rate);
  for (let i = rate / 4; i < rate / 4 + rate / 10; i += 1) burst[i] = next() * 0.5;
  const quiet = new EchoCanceller(loadEchoModule(), rate);
  const out: number[] = [];
  for (let at = 0; at < burst.length; at += 128) out.push(...quiet.process(burst.subarray(at, at + 128), null));
  const latencyMs = quiet.latencyMs;
  quiet.destroy();
  const input16 = Array.from({ length: out.length }, (_, i) => burst[i * 3] ?? 0);
  let best = 0;
  let bestLag = 0;
  for (let lag = 0; lag < 1600; lag += 1) {
    let sum = 0;
    for (let i = 0; i + lag < out.length; i += 1) sum += input16[i]! * out[i + lag]!;
    if (sum > best) {
      best = sum;
      bestLag = lag;
    }
  }
  return { cpuShare, measuredDelayMs: (bestLag / 16000) * 1000, latencyMs };
}

async function echoState(): Promise<EchoCancellerState> {
  return app!.exec<EchoCancellerState>(`return window.__selkaVoice.echo.last;`);
}

async function userTranscripts(): Promise<number> {
  return app!.exec<number>(
    `return window.__selkaStores.conversation.getState().messages.filter((m) => m.role === "user" && m.text !== ${JSON.stringify(TYPED)}).length;`,
  );
}

const talking = () => app!.exec<boolean>(`return window.__selkaStores.avatarSpeech.getState().talkingCount > 0;`);

/** Types a message, which cuts off any speech, and waits for its answer to start speaking. */
async function askAloud(): Promise<void> {
  await app!.exec(`window.__talkStarted = false; return null;`);
  await app!.type("textarea.text-field-full", `${TYPED}\uE007`);
  await app!.waitFor(`window.__talkStarted`, 60_000);
}

beforeAll(async () => {
  ({ audio, app } = await startVoiceRoom(PHRASES));
  await app.exec(
    `window.__starts = 0;
     window.__talkStarted = false;
     window.__selkaStores.voice.subscribe((s, p) => { if (s.captureState === "speaking" && p.captureState !== "speaking") window.__starts += 1; });
     window.__selkaStores.avatarSpeech.subscribe((s, p) => { if (s.talkingCount > 0 && p.talkingCount === 0) window.__talkStarted = true; });
     return null;`,
  );
  audio.setEcho(ECHO_GAIN);
}, 300_000);

it("echo cancellation figures", async () => {
  if (!app || !audio) throw new Error("the app did not start");
  const alone = cancellerAlone();
  const transcriptsBefore = await userTranscripts();
  // VERBOSE: when the canceller lost the echo path, to hold against the room's own moves.
  const watchStart = Date.now();
  const lostAt: number[] = [];
  let lastRelearns = 0;
  let polling = false;
  const watch = setInterval(() => {
    if (polling || !process.env.VERBOSE) return;
    polling = true;
    void echoState()
      .then((state) => {
        if (state && state.relearns !== lastRelearns) {
          lastRelearns = state.relearns;
          lostAt.push(Date.now());
        }
      })
      .catch(() => undefined)
      .finally(() => (polling = false));
  }, 250);
  // False starts: whole answers with only their echo in the microphone, from a cold canceller.
  let falseStarts = 0;
  let answersWithFalseStarts = 0;
  for (let i = 0; i < ANSWERS; i += 1) {
    await app.exec(`window.__starts = 0; return null;`);
    await askAloud();
    await app.waitFor(`window.__selkaStores.avatarSpeech.getState().talkingCount === 0`, 120_000);
    await sleep(1000);
    const starts = await app.exec<number>(`return window.__starts;`);
    falseStarts += starts;
    if (starts > 0) answersWithFalseStarts += 1;
    if (process.env.VERBOSE)
      console.log(`answer ${i + 1}: ${starts} starts; canceller ${JSON.stringify(await echoState())}`);
  }
  if (process.env.VERBOSE) {
    clearInterval(watch);
    const t = (at: number) => ((at - watchStart) / 1000).toFixed(1);
    console.log(`canceller lost the echo path at ${lostAt.map(t).join(", ")} s`);
    console.log(
      `room moved the echo at ${audio.roomMoves.map((m) => `${t(m.at)} s (${m.what} ${m.ms} ms)`).join(", ")}`,
    );
  }
  const afterEcho = await echoState();
  const echoTranscripts = (await userTranscripts()) - transcriptsBefore;
  const falseStartLines = [
    `  false starts from the echo alone:   ${falseStarts} detector starts in ${answersWithFalseStarts} of ${ANSWERS} answers; ${echoTranscripts} utterances sent`,
    `  ERLE after convergence:             ${fmt(afterEcho.convergedErleDb)} dB (what the detectors get)`,
    `  echo delay followed:                ${fmt(afterEcho.delayMs + 30, 0)} ms (playback to capture), lost and held ${afterEcho.relearns} times, ` +
      `${afterEcho.repeats} repeated microphone quanta left out; ${audio.echoResyncs} resyncs of the test's echo path`,
  ];
  if (process.env.VERBOSE) console.log(app.output.lines.filter((l) => l.includes("[voice]")).join("\n"));
  // Printed now as well: the detection trials take most of the run.
  console.log(["", ...falseStartLines].join("\n"));

  // Detection: a user utterance during an answer, its level relative to the echo's.
  const utterances = PHRASES.map((text) => speech(text));
  const detected: Record<number, number> = {};
  const bargedIn: Record<number, number> = {};
  for (const levelDb of LEVELS_DB) {
    detected[levelDb] = 0;
    bargedIn[levelDb] = 0;
    for (let trial = 0; trial < TRIALS; trial += 1) {
      // An answer with the canceller converged on it (after a jump in the buffering it learns the
      // path again on the playback, so an answer that ended meanwhile is replaced).
      if (!(await talking())) await askAloud();
      for (let tries = 0; ; tries += 1) {
        const ready = await app
          .waitFor(`window.__selkaVoice.echo.converged`, 10_000)
          .then(() => true)
          .catch(() => false);
        if (ready && (await talking())) break;
        if (tries === 5) throw new Error("the echo canceller did not converge on five answers");
        await askAloud();
      }
      // Into the answer, with its echo sounding.
      await sleep(1200);
      const utterance = utterances[trial % utterances.length]!;
      const gain = (audio.echoLevel * 10 ** (levelDb / 20)) / activeLevel(utterance);
      const before = await userTranscripts();
      await app.exec(`window.__talkStarted = false; return null;`);
      audio.say(utterance, gain);
      await waitUntil(() => !audio!.speaking, 20_000, "the utterance");
      const stoppedWhileSpeaking = !(await talking());
      const heard = await app
        .waitFor(
          `window.__selkaStores.conversation.getState().messages.filter((m) => m.role === "user" && m.text !== ${JSON.stringify(TYPED)}).length > ${before}`,
          8_000,
        )
        .then(() => true)
        .catch(() => false);
      if (heard) detected[levelDb]! += 1;
      if (heard && stoppedWhileSpeaking) bargedIn[levelDb]! += 1;
      // The next trial needs an answer of its own: the utterance's, or a typed one.
      if (heard) {
        await app.waitFor(`window.__talkStarted`, 60_000).catch(() => undefined);
      } else if (await talking()) {
        await askAloud();
      }
    }
  }

  const pct = (n: number, of: number) => `${n}/${of} (${fmt((n / of) * 100, 0)} %)`;
  console.log(
    [
      "",
      `echo cancellation figures (speexdsp's echo canceller, 128 ms filter, no residual suppression; ${ANSWERS} answers, ${TRIALS} trials per level, echo ${fmt(20 * Math.log10(ECHO_GAIN))} dB)`,
      `  canceller CPU:                      ${fmt(alone.cpuShare, 2)} % of one core (60 s of 48 kHz microphone and reference, this process's engine)`,
      `  canceller added delay:              ${fmt(alone.measuredDelayMs)} ms measured (resampler and 10 ms block: ${fmt(alone.latencyMs)} ms)`,
      ...falseStartLines,
      ...LEVELS_DB.map(
        (db) =>
          `  user at ${String(db).padStart(3)} dB to the echo:          detected ${pct(detected[db]!, TRIALS)}, speech stopped before the utterance ended ${pct(bargedIn[db]!, TRIALS)}`,
      ),
      "",
    ].join("\n"),
  );
});
