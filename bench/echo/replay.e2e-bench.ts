// The canceller on what it really got: both of its inputs recorded from the running app
// (record.e2e-bench.ts writes them to ECHO_RECORDING), replayed here with a user's voice mixed in
// at -10, -20 and -30 dB relative to the echo, and the app's own voice detector (Silero with the
// app's utterance rules) run on what comes out. A change to the canceller is tried in seconds
// against the app's real echo path instead of in a quarter of an hour of spoken answers.
//   ECHO_RECORDING=/tmp/echo-rec scripts/test-session.sh -- npx vitest run --config bench/vitest.config.ts bench/echo/record
//   ECHO_RECORDING=/tmp/echo-rec npx vitest run --config bench/vitest.config.ts bench/echo/replay
// USERS (seconds into the recording, after the canceller has converged) places the voices.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { it } from "vitest";
import { activeLevel, speech } from "../../tests/support/audio";
import { EchoCanceller } from "../../voice/echo/echoCanceller";
import { dB, loadEchoModule, rms } from "../../voice/echo/testing/signals";
import { utterances } from "./offlineVad";

const DIR = process.env.ECHO_RECORDING ?? "";
const USERS = (process.env.USERS ?? "14,22,30,38").split(",").map(Number);
const LEVELS_DB = [-10, -20, -30];
const USER_SECONDS = 4.5;
const QUANTUM = 128;
const PHRASES = ["今日の天気を教えて", "明日の予定はありますか", "少し休憩しましょう"];

const readFloats = (file: string) => {
  const bytes = readFileSync(file);
  return new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
};
/** Nearest-sample rate change: enough for levels and for a voice detector. */
const resample = (x: ArrayLike<number>, from: number, to: number, scale = 1) =>
  Float32Array.from({ length: Math.floor((x.length * to) / from) }, (_, i) => x[Math.floor((i * from) / to)]! * scale);

function cancel(rate: number, mic: Float32Array, reference: Float32Array) {
  const canceller = new EchoCanceller(loadEchoModule(), rate);
  const out: number[] = [];
  for (let at = 0; at < mic.length; at += QUANTUM)
    canceller.processInto(mic.subarray(at, at + QUANTUM), reference.subarray(at, at + QUANTUM), (cleaned, count) => {
      for (let i = 0; i < count; i += 1) out.push(cleaned[i]!);
    });
  const status = canceller.status;
  canceller.destroy();
  return { out: Float32Array.from(out), status };
}

it.skipIf(!existsSync(join(DIR, "rate.txt")))("echo canceller on a recorded echo path", async () => {
  const rate = Number(readFileSync(join(DIR, "rate.txt"), "utf8"));
  const mic = readFloats(join(DIR, "microphone.f32"));
  const reference = readFloats(join(DIR, "reference.f32"));
  const mic16 = resample(mic, rate, 16000);
  const echoLevel = activeLevel(Int16Array.from(mic16, (v) => v * 32768)) / 32768;
  const users = PHRASES.map((text) => speech(text).subarray(0, 16000 * USER_SECONDS));
  const seconds = mic.length / rate;

  const alone = cancel(rate, mic, reference);
  const perSecond: string[] = [];
  for (let s = 0; s + 1 <= alone.out.length / 16000; s += 1)
    perSecond.push(dB(rms(mic16, s * 16000, (s + 1) * 16000) / rms(alone.out, s * 16000, (s + 1) * 16000)).toFixed(0));
  const echoOnly = await utterances(alone.out);

  const rows: string[] = [];
  for (const levelDb of LEVELS_DB) {
    const mixed = Float32Array.from(mic);
    const spans = USERS.filter((at) => at + USER_SECONDS <= seconds).map((at, k) => {
      const user = users[k % users.length]!;
      const gain = (echoLevel * 10 ** (levelDb / 20)) / (activeLevel(user) / 32768);
      const voice = resample(user, 16000, rate, gain / 32768);
      const from = Math.round(at * rate);
      for (let i = 0; i < voice.length; i += 1) mixed[from + i]! += voice[i]!;
      return [at, at + USER_SECONDS] as const;
    });
    // The platform repeated quanta after the room had mixed the voices: so here too.
    for (let q = QUANTUM; q + QUANTUM <= mic.length; q += QUANTUM) {
      let same = true;
      for (let i = 0; i < QUANTUM && same; i += 1) same = mic[q + i] === mic[q - QUANTUM + i];
      if (same) mixed.copyWithin(q, q - QUANTUM, q);
    }
    const cancelled = cancel(rate, mixed, reference);
    const heard = await utterances(cancelled.out);
    const hits = spans.filter(([a, b]) => heard.delivered.some((u) => u.start < b && u.end > a)).length;
    rows.push(
      `  user at ${levelDb} dB to the echo: ${hits}/${spans.length} delivered as utterances (the echo path lost ${cancelled.status.relearns} times)`,
    );
  }
  console.log(
    [
      "",
      `echo canceller on ${DIR} (${seconds.toFixed(1)} s at ${rate} Hz, echo at ${dB(echoLevel).toFixed(1)} dBFS)`,
      `  ERLE per second:  ${perSecond.join(" ")}`,
      `  ERLE after 10 s:  ${dB(rms(mic16, 160000, mic16.length) / rms(alone.out, 160000, alone.out.length)).toFixed(1)} dB; ` +
        `converged ${alone.status.converged} (${alone.status.convergedErleDb.toFixed(1)} dB while converged), lost ${alone.status.relearns} times, ${alone.status.repeats} repeated quanta left out`,
      `  starts on the echo alone after 10 s: ${echoOnly.starts.filter((s) => s > 10).length}`,
      ...rows,
      "",
    ].join("\n"),
  );
});
