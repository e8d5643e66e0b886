import { describe, expect, it } from "vitest";
import { FrameCutter } from "./frameCutter";

/** Runs `input` through a cutter in render quanta of `quantum` samples and keeps copies of the frames. */
function cut(inputRate: number, input: Float32Array, frameSamples: number, quantum = 128): Float32Array[] {
  const frames: Float32Array[] = [];
  const cutter = new FrameCutter(inputRate, 16000, frameSamples, (frame) => frames.push(frame.slice()));
  for (let at = 0; at < input.length; at += quantum) cutter.push(input.subarray(at, at + quantum));
  return frames;
}

const ramp = (n: number) => Float32Array.from({ length: n }, (_, i) => i);

describe("FrameCutter", () => {
  it("passes 16 kHz input through in whole frames and holds back a partial one", () => {
    const frames = cut(16000, ramp(1000), 256);
    expect(frames.map((f) => [f[0], f[255]])).toEqual([
      [0, 255],
      [256, 511],
      [512, 767],
    ]);
  });

  it("averages each output sample's span of the input", () => {
    // 48 kHz: every three samples make one; 32 kHz: every two.
    expect(Array.from(cut(48000, ramp(12), 4, 5)[0]!)).toEqual([1, 4, 7, 10]);
    expect(Array.from(cut(32000, ramp(8), 4, 3)[0]!)).toEqual([0.5, 2.5, 4.5, 6.5]);
  });

  it.each([44100, 48000, 22050])("keeps %i Hz input's rate exact over a long run, whatever the quanta", (rate) => {
    const seconds = 120;
    const input = new Float32Array(rate * seconds).fill(0.25);
    const frames = cut(rate, input, 512);
    expect(frames.length).toBe(Math.floor((16000 * seconds) / 512));
    expect(frames.every((f) => f.every((x) => Math.abs(x - 0.25) < 1e-6))).toBe(true);
    const odd = cut(rate, input.subarray(0, rate * 3), 512, 97);
    expect(odd).toEqual(frames.slice(0, odd.length));
  });

  it("refuses to make up samples from slower input", () => {
    expect(() => new FrameCutter(8000, 16000, 512, () => undefined)).toThrow(RangeError);
  });
});
