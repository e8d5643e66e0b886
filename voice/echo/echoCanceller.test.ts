// The real WebAssembly canceller (speexdsp's, the module the build made) on synthetic rooms: an echo
// of what was played, delayed and filtered, with or without a user talking over it.
import { describe, expect, it } from "vitest";
import { EchoCanceller } from "./echoCanceller";
import { dB, echoOf, loadEchoModule, mix, pseudoSpeech, random, rms } from "./testing/signals";

const module = loadEchoModule();
const QUANTUM = 128;
const OUT = 16000;

/** Runs mic and reference through a canceller in render quanta; the cleaned 16 kHz signal. */
function run(canceller: EchoCanceller, mic: Float32Array, reference: Float32Array, onQuantum?: (at: number) => void) {
  const out: Float32Array[] = [];
  for (let at = 0; at < mic.length; at += QUANTUM) {
    out.push(canceller.process(mic.subarray(at, at + QUANTUM), reference.subarray(at, at + QUANTUM)));
    onQuantum?.(at);
  }
  const joined = new Float32Array(out.reduce((n, c) => n + c.length, 0));
  let offset = 0;
  for (const c of out) {
    joined.set(c, offset);
    offset += c.length;
  }
  return joined;
}

/** RMS of a 16 kHz signal between two times in seconds. */
const level = (x: Float32Array, from: number, to: number) =>
  rms(x, Math.round(from * OUT), Math.min(x.length, Math.round(to * OUT)));

describe("echo canceller", () => {
  it.each([48000, 44100])("at %i Hz finds the delay, converges and takes the echo 25 dB down", (rate) => {
    const played = pseudoSpeech(12, rate, 7, 0.2);
    const echo = echoOf(played, rate, 140, 0.5);
    const canceller = new EchoCanceller(module, rate);
    let convergedAt: number | null = null;
    const out = run(canceller, mix(echo, pseudoSpeech(12, rate, 3, 0.0005)), played, (at) => {
      if (convergedAt === null && canceller.status.converged) convergedAt = at / rate;
    });
    const status = canceller.status;
    // The reference is delayed to 30 ms before the echo's onset, so the filter sees all of it.
    expect(status.delayMs).toBeGreaterThan(140 - 30 - 12);
    expect(status.delayMs).toBeLessThan(140 - 30 + 12);
    expect(convergedAt).not.toBeNull();
    expect(convergedAt!).toBeLessThan(8);
    expect(dB(rms(echo, 9 * rate, 12 * rate) / level(out, 9, 12))).toBeGreaterThan(30);
    canceller.destroy();
  });

  it("hands its output on the audio thread through one reused view, the samples process() answers", () => {
    const rate = 48000;
    const played = pseudoSpeech(2, rate, 5, 0.2);
    const mic = mix(echoOf(played, rate, 120, 0.5), pseudoSpeech(2, rate, 6, 0.01));
    const viewed = new EchoCanceller(module, rate);
    const views = new Set<Float32Array>();
    const taken: number[] = [];
    for (let at = 0; at < mic.length; at += QUANTUM)
      viewed.processInto(mic.subarray(at, at + QUANTUM), played.subarray(at, at + QUANTUM), (cleaned, count) => {
        views.add(cleaned);
        for (let i = 0; i < count; i += 1) taken.push(cleaned[i]!);
      });
    const copied = run(new EchoCanceller(module, rate), mic, played);
    expect(views.size).toBe(1);
    expect(taken.length).toBeGreaterThan(1.9 * OUT);
    expect(Float32Array.from(taken)).toEqual(copied);
  });

  it("keeps a user talking 20 dB below the echo, and holds what it hears before it has converged", () => {
    const rate = 48000;
    const played = pseudoSpeech(14, rate, 11, 0.2);
    const echo = echoOf(played, rate, 200, 0.5);
    const early = pseudoSpeech(1, rate, 21, rms(echo) * 0.1);
    const late = pseudoSpeech(2, rate, 22, rms(echo) * 0.1);
    const near = new Float32Array(played.length);
    near.set(early, Math.round(0.5 * rate));
    near.set(late, 11 * rate);
    const canceller = new EchoCanceller(module, rate);
    const mic = mix(echo, near);
    const out = run(canceller, mic, played);
    const userLevel = rms(late);
    // Before convergence: held, echo and user alike.
    expect(level(out, 0.5, 1.5)).toBe(0);
    // After: the user's voice comes through whole, and the echo, 20 dB above it, well below it.
    expect(canceller.status.converged).toBe(true);
    expect(dB(level(out, 11, 13) / userLevel)).toBeGreaterThan(-3);
    expect(dB(level(out, 9, 11) / userLevel)).toBeLessThan(-10);
    // A voice over the echo is no jump of the echo path: the detectors are not held for it.
    expect(canceller.status.relearns).toBe(0);
    canceller.destroy();
  });

  it("in a room it cannot learn well enough, gives the detectors what it leaves after a while", () => {
    // A speaker that distorts: the echo's loudness wobbles with what is played, beyond any filter.
    const rate = 48000;
    const played = pseudoSpeech(40, rate, 25, 0.2);
    const echo = echoOf(played, rate, 150, 0.5).map((v) => Math.tanh(8 * v) / 8);
    const canceller = new EchoCanceller(module, rate);
    const out = run(canceller, echo, played);
    expect(canceller.status.converged).toBe(false);
    // Held for the first half minute of playback, then let through for the loudness gate.
    expect(level(out, 20, 28)).toBe(0);
    expect(level(out, 32, 40)).toBeGreaterThan(0);
    canceller.destroy();
  });

  it("with no echo to hear (headphones) lets the microphone through once playback has gone on a while", () => {
    const rate = 48000;
    const played = pseudoSpeech(5, rate, 5, 0.2);
    const user = pseudoSpeech(1.5, rate, 6, 0.02);
    const mic = new Float32Array(played.length);
    mic.set(user, Math.round(3 * rate));
    const canceller = new EchoCanceller(module, rate);
    const out = run(canceller, mic, played);
    expect(canceller.status.converged).toBe(true);
    expect(Math.abs(dB(level(out, 3, 4.5) / rms(user)))).toBeLessThan(6);
    canceller.destroy();
  });

  // The delays the test room's output and input buffering showed, and its jumps both ways.
  it.each([
    [450, 700],
    [700, 450],
    // An underrun of the output on a loaded machine: within the filter's reach.
    [450, 455],
  ])("follows the echo path when it jumps from %i to %i ms, holding the detectors meanwhile", (from, to) => {
    const rate = 48000;
    const played = pseudoSpeech(18, rate, 9, 0.2);
    const before = echoOf(played, rate, from, 0.5);
    const after = echoOf(played, rate, to, 0.5);
    const jump = 7 * rate;
    const echo = new Float32Array(played.length);
    echo.set(before.subarray(0, jump));
    echo.set(after.subarray(jump), jump);
    const canceller = new EchoCanceller(module, rate);
    let lostAt: number | null = null;
    let back: number | null = null;
    const out = run(canceller, echo, played, (at) => {
      const status = canceller.status;
      if (lostAt === null && status.relearns > 0) lostAt = at / rate;
      if (lostAt !== null && back === null && status.converged) back = at / rate;
    });
    expect(lostAt).not.toBeNull();
    // Found lost once the suppressor lets the echo through and a quarter of a second of it
    // follows the reference.
    expect(lostAt! - 7).toBeLessThan(0.6);
    expect(back).not.toBeNull();
    expect(back! - lostAt!).toBeLessThan(6);
    expect(Math.abs(canceller.status.delayMs - (to - 30))).toBeLessThan(12);
    expect(canceller.status.relearns).toBe(1);
    // From then until it fits again, what leaks through is held down.
    const held = lostAt! + 0.05;
    expect(dB(level(out, held, back!) / rms(echo, Math.round(held * rate), Math.round(back! * rate)))).toBeLessThan(
      -25,
    );
    expect(dB(rms(echo, 15 * rate, 18 * rate) / level(out, 15, 18))).toBeGreaterThan(25);
    canceller.destroy();
  });

  it("leaves out a microphone quantum the platform gives twice, so the echo stays down across it", () => {
    // WebKit gives the audio graph the last microphone quantum again when its queue runs dry:
    // from then on the microphone is a quantum later against the reference.
    const rate = 44100;
    const played = pseudoSpeech(10, rate, 17, 0.2);
    // A microphone is never digitally silent: a noise floor 70 dB down.
    const next = random(18);
    const clean = mix(
      echoOf(played, rate, 210, 0.5),
      Float32Array.from(played, () => next() * 0.001),
    );
    const repeatedAt = new Set([5 * rate, 5 * rate + 64 * QUANTUM, 7 * rate].map((at) => Math.floor(at / QUANTUM)));
    const mic = new Float32Array(clean.length);
    for (let q = 0, to = 0; to < mic.length; q += 1) {
      if (repeatedAt.has(q)) {
        mic.copyWithin(to, to - QUANTUM, to);
        to += QUANTUM;
      }
      mic.set(clean.subarray(q * QUANTUM, (q + 1) * QUANTUM).subarray(0, mic.length - to), to);
      to += QUANTUM;
    }
    // A user 20 dB below the echo, after the last repeat.
    const echoLevel = rms(clean, 5 * rate, 7 * rate);
    const user = pseudoSpeech(2, rate, 23, echoLevel * 0.1);
    mic.set(mix(mic.subarray(8 * rate, 10 * rate), user), 8 * rate);
    const canceller = new EchoCanceller(module, rate);
    const out = run(canceller, mic, played);
    const status = canceller.status;
    expect(status.repeats).toBe(3);
    expect(status.relearns).toBe(0);
    // The filter still fits: the echo stays down and the user comes through.
    expect(dB(rms(mic, 5 * rate, 7 * rate) / level(out, 5, 7))).toBeGreaterThan(25);
    expect(dB(rms(mic, 7.2 * rate, 8 * rate) / level(out, 7.2, 8))).toBeGreaterThan(25);
    expect(dB(level(out, 8, 10) / rms(user))).toBeGreaterThan(-6);
    canceller.destroy();
  });

  it("takes an all-silent quantum given twice for what it is", () => {
    const rate = 48000;
    const silent = new Float32Array(rate);
    const canceller = new EchoCanceller(module, rate);
    run(canceller, silent, pseudoSpeech(1, rate, 19, 0.2));
    expect(canceller.status.repeats).toBe(0);
    canceller.destroy();
  });

  it("learns an echo that comes through only after it converged on a quiet microphone", () => {
    const rate = 48000;
    const played = pseudoSpeech(10, rate, 15, 0.2);
    const echo = echoOf(played, rate, 450, 0.5).map((v, i) => (i < 3 * rate ? 0 : v));
    const canceller = new EchoCanceller(module, rate);
    const statuses: Array<{ at: number; converged: boolean }> = [];
    const out = run(canceller, echo, played, (at) =>
      statuses.push({ at: at / rate, converged: canceller.status.converged }),
    );
    expect(statuses.find((s) => s.converged)!.at).toBeLessThan(3);
    const lost = statuses.find((s) => s.at > 3 && !s.converged);
    expect(lost).toBeDefined();
    expect(lost!.at).toBeLessThan(5);
    expect(canceller.status.converged).toBe(true);
    expect(dB(rms(echo, 8 * rate, 10 * rate) / level(out, 8, 10))).toBeGreaterThan(25);
    canceller.destroy();
  });

  it("follows a delay that moves beyond its filter, and starts from a known one", () => {
    const rate = 48000;
    const played = pseudoSpeech(10, rate, 13, 0.2);
    const first = echoOf(played, rate, 120, 0.5);
    const second = echoOf(played, rate, 420, 0.5);
    const echo = new Float32Array(played.length);
    echo.set(first.subarray(0, 5 * rate));
    echo.set(second.subarray(5 * rate), 5 * rate);
    const canceller = new EchoCanceller(module, rate);
    run(canceller, echo, played);
    expect(Math.abs(canceller.status.delayMs - (420 - 30))).toBeLessThan(12);

    const known = new EchoCanceller(module, rate);
    known.setDelayMs(canceller.status.delayMs);
    expect(known.status.delayMs).toBeCloseTo(canceller.status.delayMs, 0);
    canceller.destroy();
    known.destroy();
  });
});
