// Deterministic speech-like test signals for the echo canceller: noise shaped by syllable-rate
// envelopes, with pauses, so that both the filter (broadband) and the delay estimate (envelope)
// have what real speech gives them. Shared by the unit tests and the benchmark.
import { readFileSync } from "node:fs";
import path from "node:path";

/** The module the build made (scripts/echo-wasm.sh); SELKA_ECHO_DIR points elsewhere. */
export function loadEchoModule(): WebAssembly.Module {
  const file = path.join(
    process.env.SELKA_ECHO_DIR ?? path.resolve(__dirname, "../../../build/echo"),
    "echo_canceller.wasm",
  );
  let bytes: Buffer;
  try {
    bytes = readFileSync(file);
  } catch (error) {
    throw new Error(`echo canceller module missing at ${file}: run make build (scripts/echo-wasm.sh)`, {
      cause: error,
    });
  }
  return new WebAssembly.Module(new Uint8Array(bytes));
}

/** A small linear congruential generator: the same signal on every run. */
export function random(seed: number): () => number {
  let state = seed >>> 0 || 1;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32 - 0.5;
  };
}

/**
 * Speech-like sound at `rate`: low-passed noise in syllables of 120 to 330 ms, each of its own
 * length and loudness as in real speech (so that two voices never keep step), with a pause now
 * and then.
 */
export function pseudoSpeech(seconds: number, rate: number, seed: number, rmsLevel = 0.1): Float32Array {
  const next = random(seed);
  const out = new Float32Array(Math.round(seconds * rate));
  let lp = 0;
  let lp2 = 0;
  let start = 0;
  let length = 1;
  let gain = 0;
  for (let i = 0; i < out.length; i += 1) {
    if (i >= start + length) {
      start = i;
      length = Math.round(rate * (0.12 + 0.21 * (next() + 0.5)));
      gain = next() + 0.5 < 0.15 ? 0 : 0.4 + next() + 0.5;
    }
    const envelope = Math.sin((Math.PI * (i - start)) / length);
    lp += 0.35 * (next() - lp);
    lp2 += 0.5 * (lp - lp2);
    out[i] = lp2 * envelope * gain;
  }
  return scaleToRms(out, rmsLevel);
}

export function rms(x: Float32Array, from = 0, to = x.length): number {
  let sum = 0;
  for (let i = from; i < to; i += 1) sum += x[i]! * x[i]!;
  return to > from ? Math.sqrt(sum / (to - from)) : 0;
}

export function scaleToRms(x: Float32Array, level: number): Float32Array {
  const current = rms(x);
  return current === 0 ? x : x.map((v) => (v * level) / current);
}

/** What a microphone hears of `played`: delayed, through a short room response, at `gain`. */
export function echoOf(played: Float32Array, rate: number, delayMs: number, gain: number): Float32Array {
  const delay = Math.round((delayMs * rate) / 1000);
  // Direct sound and two reflections.
  const taps: Array<[number, number]> = [
    [0, 1],
    [Math.round(rate * 0.003), 0.35],
    [Math.round(rate * 0.011), -0.2],
  ];
  const out = new Float32Array(played.length);
  for (let i = 0; i < played.length; i += 1) {
    let sum = 0;
    for (const [at, tap] of taps) {
      const j = i - delay - at;
      if (j >= 0) sum += played[j]! * tap;
    }
    out[i] = sum * gain;
  }
  return out;
}

export function mix(...signals: Float32Array[]): Float32Array {
  const out = new Float32Array(Math.max(...signals.map((s) => s.length)));
  for (const s of signals) for (let i = 0; i < s.length; i += 1) out[i]! += s[i]!;
  return out;
}

export const dB = (ratio: number) => 20 * Math.log10(ratio);
