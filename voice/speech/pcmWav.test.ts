import { describe, expect, it } from "vitest";
import { int16Bytes, wavFile } from "../testing/wavBytes";
import { readPcmWav } from "./pcmWav";

const bytes = (...values: number[]) => Uint8Array.from(values);
const float32Bytes = (...values: number[]) => new Uint8Array(Float32Array.from(values).buffer);

describe("readPcmWav", () => {
  it.each([
    ["16-bit mono", { data: int16Bytes([0, 16384, -32768, 32767]) }, [[0, 0.5, -1, 32767 / 32768]]],
    ["8-bit unsigned", { bits: 8, data: bytes(128, 192, 0) }, [[0, 0.5, -1]]],
    ["24-bit", { bits: 24, data: bytes(0x00, 0x00, 0x40, 0x00, 0x00, 0x80) }, [[0.5, -1]]],
    ["32-bit integer", { bits: 32, data: new Uint8Array(Int32Array.from([-(2 ** 30)]).buffer) }, [[-0.5]]],
    ["32-bit float", { format: 3, bits: 32, data: float32Bytes(0.25, -0.75) }, [[0.25, -0.75]]],
    ["extensible PCM", { extensibleOf: 1, data: int16Bytes([16384]) }, [[0.5]]],
    // Interleaved left/right frames come apart into two channels.
    [
      "stereo",
      { channels: 2, data: int16Bytes([16384, -16384, 0, 8192]) },
      [
        [0.5, 0],
        [-0.5, 0.25],
      ],
    ],
    // An odd-sized chunk before the data is padded to an even length.
    [
      "odd chunk before data",
      { extraChunks: [["LIST", bytes(1, 2, 3)]] as Array<[string, Uint8Array]>, data: int16Bytes([8192]) },
      [[0.25]],
    ],
    // A streamed writer leaves the size at its maximum; the samples end with the file, and a
    // trailing half frame is dropped.
    ["size past the end", { dataSize: 0x7fffffff, data: bytes(0x00, 0x40, 0x00, 0xc0, 0x01) }, [[0.5, -0.5]]],
  ])("reads %s", (_name, layout, expected) => {
    const pcm = readPcmWav(wavFile({ rate: 22050, ...layout }));
    expect(pcm?.sampleRate).toBe(22050);
    expect(pcm?.channels.map((c) => Array.from(c))).toEqual(expected);
  });

  it("reads a file that starts inside a larger buffer", () => {
    const file = wavFile({ data: int16Bytes([16384]) });
    const padded = new Uint8Array(file.length + 3);
    padded.set(file, 3);
    expect(Array.from(readPcmWav(padded.subarray(3))!.channels[0]!)).toEqual([0.5]);
  });

  it.each([
    ["too short to be a WAV file", bytes(0x52, 0x49, 0x46, 0x46)],
    ["an MP3 frame", bytes(0xff, 0xfb, 0x90, 0x64, ...new Array<number>(40).fill(0))],
    ["MP3 inside WAV", wavFile({ format: 0x55, data: bytes(1, 2, 3, 4) })],
    ["ADPCM", wavFile({ format: 2, bits: 4, data: bytes(1, 2, 3, 4) })],
    ["12-bit PCM", wavFile({ bits: 12, data: bytes(1, 2, 3, 4) })],
    ["no samples", wavFile({ data: new Uint8Array(0) })],
    ["a rate no audio buffer takes", wavFile({ rate: 1000, data: int16Bytes([1]) })],
    ["no channels", wavFile({ channels: 0, data: int16Bytes([1]) })],
    ["data before any format", wavFile({ data: int16Bytes([1]) }).fill(0x20, 12, 16)],
    ["a format chunk running past the end", wavFile({ data: new Uint8Array(0) }).subarray(0, 30)],
  ])("leaves %s to the platform's decoder", (_name, file) => {
    expect(readPcmWav(file)).toBeNull();
  });
});
