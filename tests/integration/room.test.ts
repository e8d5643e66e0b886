// The room the voice tests play around the app (tests/support/audio.ts), on its own: the echo
// canceller can only be judged in a room whose echo keeps its delay, and the barge-in tests only
// against a user whose speech starts when the room says it did.
import { execFile, spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterEach, describe, expect, it } from "vitest";
import { activeLevel, speech, VirtualAudio, wavFile } from "../support/audio";

const RATE = 16000;
const run = promisify(execFile);
let audio: VirtualAudio | undefined;
afterEach(async () => {
  await audio?.stop();
  audio = undefined;
});

/** Records the microphone for `ms`, while `during` runs. */
async function recordMicrophone(room: VirtualAudio, ms: number, during: () => Promise<void>): Promise<Int16Array> {
  const parec = spawn("parec", ["--device=mic", `--rate=${RATE}`, "--channels=1", "--format=s16le", "--raw"], {
    env: { ...process.env, ...room.env },
    stdio: ["ignore", "pipe", "ignore"],
  });
  const chunks: Buffer[] = [];
  parec.stdout.on("data", (c: Buffer) => chunks.push(Buffer.from(c)));
  await new Promise((resolve) => setTimeout(resolve, 300));
  await during();
  await new Promise((resolve) => setTimeout(resolve, ms));
  parec.kill();
  const all = Buffer.concat(chunks);
  return new Int16Array(all.buffer, all.byteOffset, all.length >> 1);
}

/** Where bursts louder than `threshold` begin, after at least 50 ms below it. */
function onsets(samples: Int16Array, threshold: number): number[] {
  const found: number[] = [];
  let quiet = 0;
  for (let i = 0; i < samples.length; i += 1) {
    if (Math.abs(samples[i]!) >= threshold) {
      if (quiet >= RATE / 20) found.push(i);
      quiet = 0;
    } else quiet += 1;
  }
  return found;
}

describe("the test room", () => {
  it("brings what the speaker plays back into the microphone 6 dB down, at a delay that never moves", async () => {
    audio = await VirtualAudio.start();
    // Clicks every 100 ms (5 ms of 1 kHz), played by the server itself into the speaker, so that
    // nothing outside the room can shift them.
    const period = RATE / 10;
    const clicks = new Int16Array(period * 24);
    for (let at = period; at + period <= clicks.length; at += period)
      for (let i = 0; i < RATE / 200; i += 1)
        clicks[at + i] = Math.round(16000 * Math.sin((2 * Math.PI * 1000 * i) / RATE));
    const file = join(tmpdir(), `selka-room-clicks-${process.pid}.wav`);
    writeFileSync(file, wavFile(clicks));
    const env = { ...process.env, ...audio.env };
    await run("pactl", ["upload-sample", file, "clicks"], { env });
    audio.setEcho(0.5);
    await audio.settled;
    const heard = await recordMicrophone(audio, 2800, async () => {
      await run("pactl", ["play-sample", "clicks", "speaker"], { env });
    });
    const at = onsets(heard, 2000);
    expect(at.length).toBeGreaterThanOrEqual(20);
    // Each click comes back one period after the one before, to within a sample or two: the
    // echo's way neither gained nor lost a single block on the way.
    for (let k = 1; k < at.length; k += 1) expect(Math.abs(at[k]! - at[k - 1]! - period)).toBeLessThanOrEqual(2);
    const peak = Math.max(...heard.map((s) => Math.abs(s)));
    expect(20 * Math.log10(peak / 16000)).toBeCloseTo(-6, 0);
    expect(audio.echoResyncs).toBe(0);
  }, 30_000);

  it("plays the user's speech at its gain from when it says, the next utterance after it", async () => {
    audio = await VirtualAudio.start();
    const words = speech("こんにちは");
    const heard = await recordMicrophone(audio, 500, async () => {
      const saidAt = Date.now();
      audio!.say(words, 0.25);
      audio!.say(words, 0.25);
      expect(audio!.speaking).toBe(true);
      const { speechStartedAt } = audio!;
      await new Promise((resolve) => setTimeout(resolve, 100));
      expect(speechStartedAt).toBe(-1);
      expect(audio!.speechStartedAt).toBeGreaterThanOrEqual(saidAt);
      expect(audio!.speechStartedAt - saidAt).toBeLessThan(100);
      while (audio!.speaking) await new Promise((resolve) => setTimeout(resolve, 20));
    });
    const durationMs = (words.length * 1000) / RATE;
    expect(Math.abs(audio.lastSpeechEndedAt - audio.speechStartedAt - 2 * durationMs)).toBeLessThan(100);
    // Twice the words, a quarter as loud: 12 dB down.
    expect(20 * Math.log10(activeLevel(heard) / activeLevel(words))).toBeCloseTo(-12, 0);
  }, 30_000);
});
