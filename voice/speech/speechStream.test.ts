import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeAudioContext } from "../testing/fakeWebAudio";
import { avatarCallbacks, endSpeechTest, startSpeechTest } from "../testing/speechTestSetup";
import { int16Bytes, toBase64, wavFile } from "../testing/wavBytes";
import { avatarSpeechStore } from "./avatarSpeechState";
import { playLatestAudio, prepareSpeechOutput } from "./speechPlayback";
import { playLatestAudioStream } from "./speechStream";

const RATE = 16000;
// One second of a ramp, so any sample out of place or lost shows.
const SAMPLES = Array.from({ length: RATE }, (_, i) => ((i * 7) % 65536) - 32768);
const WAV = toBase64(wavFile({ rate: RATE, data: int16Bytes(SAMPLES) }));

const context = () => FakeAudioContext.instances[0]!;
const talking = () => avatarSpeechStore.getState().talkingCount;

/** Pushes base64 text in pieces of the given sizes, repeating the last size to the end. */
function pushInPieces(push: (s: string) => void, text: string, sizes: number[]) {
  for (let at = 0, i = 0; at < text.length; i += 1) {
    const size = sizes[Math.min(i, sizes.length - 1)]!;
    push(text.slice(at, at + size));
    at += size;
  }
}

// The library's own analyser stays connected for the life of the page; a playback leaves only it.
// The shared analyser and the speech output bus live as long as the context.
const LEFT_IDLE = ["analyser", "gain"];
const idleNodes = () => context().connectedNodes.map((n) => n.kind);

beforeEach(async () => {
  startSpeechTest();
  // The speech output is running, as it is once a request that wants speech is under way.
  prepareSpeechOutput();
  await vi.advanceTimersByTimeAsync(0);
});

afterEach(endSpeechTest);

describe("playLatestAudioStream", () => {
  it("plays every sample in order, piece after piece with no gap, and ends once after the last", () => {
    const onEnd = vi.fn();
    const stream = playLatestAudioStream({ ...avatarCallbacks(), onEnd: () => (onEnd(), avatarCallbacks().onEnd()) });
    // Odd sizes, so base64 quads, the header and sample pairs are all split.
    pushInPieces(stream.sink.push, WAV, [5, 3, 1001, 777]);
    stream.sink.end();

    expect(stream.committed).toBe(true);
    expect(talking()).toBe(1);
    const sources = context().bufferSources;
    expect(sources.length).toBeGreaterThan(2);
    expect(sources.length).toBeLessThan(20);
    let at = sources[0]!.startedAt!;
    const played: number[] = [];
    for (const source of sources) {
      expect(source.startedAt).toBeCloseTo(at, 9);
      at += source.buffer!.duration;
      played.push(...source.buffer!.getChannelData(0));
    }
    expect(played).toEqual(SAMPLES.map((s) => s / 32768));

    sources.slice(0, -1).forEach((s) => s.end());
    expect(onEnd).not.toHaveBeenCalled();
    sources.at(-1)!.end();
    expect(onEnd).toHaveBeenCalledOnce();
    expect(talking()).toBe(0);
    expect(avatarSpeechStore.getState().mouth).toBe("closed");
    expect(idleNodes()).toEqual(LEFT_IDLE);
  });

  it("starts the sound once the first 80 ms have arrived, before the rest", () => {
    const stream = playLatestAudioStream(avatarCallbacks());
    const bytesPerMs = (RATE * 2) / 1000;
    // Base64 of the 44-byte header and 50 ms of samples: too little to start on.
    const upTo = (ms: number) => Math.ceil(((44 + ms * bytesPerMs) * 4) / 3 / 4) * 4;
    stream.sink.push(WAV.slice(0, upTo(50)));
    expect(context().bufferSources).toEqual([]);
    stream.sink.push(WAV.slice(upTo(50), upTo(100)));
    expect(context().bufferSources).toHaveLength(1);
    expect(context().bufferSources[0]!.started).toBe(true);
    expect(talking()).toBe(1);
  });

  it("takes the sound's place from the speech playing, and gives it up to newer speech", () => {
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    const older = context().bufferSources[0]!;
    const stream = playLatestAudioStream(avatarCallbacks());
    stream.sink.push(WAV.slice(0, 8));
    expect(older.stopped).toBe(false);
    stream.sink.push(WAV.slice(8));
    expect(older.stopped).toBe(true);
    expect(talking()).toBe(1);

    const streamed = context().bufferSources.slice(1);
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    expect(streamed.every((s) => s.stopped)).toBe(true);
    expect(talking()).toBe(1);
    // Text still arriving for the cut-off stream plays nothing.
    const count = context().bufferSources.length;
    stream.sink.push(WAV.slice(0, 400));
    stream.sink.end();
    expect(context().bufferSources).toHaveLength(count);
  });

  it("cancel stops the sound and ends once; the text arriving after it is ignored", () => {
    const onEnd = vi.fn();
    const stream = playLatestAudioStream({ onEnd });
    stream.sink.push(WAV.slice(0, 4000));
    stream.cancel();
    stream.sink.push(WAV.slice(4000));
    stream.sink.end();
    stream.cancel();
    expect(onEnd).toHaveBeenCalledOnce();
    expect(context().bufferSources.every((s) => s.stopped)).toBe(true);
    expect(idleNodes()).toEqual(LEFT_IDLE);
  });

  it.each([
    ["compressed audio", toBase64(new TextEncoder().encode("ID3\u0004 not a wave file at all, mp3 frames follow"))],
    [
      "8-bit PCM with a broken frame size",
      toBase64(wavFile({ bits: 8, channels: 2, data: new Uint8Array(8) }).map((b, i) => (i === 32 ? 3 : b))),
    ],
    ["text that is not base64 before any sound", "UklGR!!!"],
    ["a header that never completes", WAV.slice(0, 40)],
  ])("declines %s without a sound or a callback, leaving the speech that plays", (_name, text) => {
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    const playing = context().bufferSources[0]!;
    const onStart = vi.fn();
    const onEnd = vi.fn();
    const stream = playLatestAudioStream({ onStart, onEnd });
    stream.sink.push(text);
    stream.sink.end();
    expect(stream.committed).toBe(false);
    expect(onStart).not.toHaveBeenCalled();
    expect(onEnd).not.toHaveBeenCalled();
    expect(playing.stopped).toBe(false);
    expect(context().bufferSources).toHaveLength(1);
  });

  it("ends with the decode failure when the text breaks after the sound began", () => {
    const onEnd = vi.fn();
    const stream = playLatestAudioStream({ onEnd });
    stream.sink.push(WAV.slice(0, 8000));
    expect(stream.committed).toBe(true);
    stream.sink.push("!!!!");
    expect(console.error).toHaveBeenCalledWith("[audio] base64 decode failed", expect.anything());
    expect(onEnd).toHaveBeenCalledOnce();
    expect(context().bufferSources.every((s) => s.stopped)).toBe(true);
  });

  it("plays what arrived when the text is given up after the sound began, and base64 without its padding", () => {
    const short = toBase64(wavFile({ rate: RATE, data: int16Bytes(SAMPLES.slice(0, 2001)) })).replace(/=+$/, "");
    const stream = playLatestAudioStream(avatarCallbacks());
    stream.sink.push(short);
    stream.sink.end();
    const frames = context().bufferSources.reduce((n, s) => n + s.buffer!.length, 0);
    expect(frames).toBe(2001);

    const cut = playLatestAudioStream(avatarCallbacks());
    cut.sink.push(WAV.slice(0, 12000));
    cut.sink.abandon();
    const after = context().bufferSources.filter((s) => !s.stopped);
    expect(after.length).toBeGreaterThan(0);
    after.forEach((s) => s.end());
    expect(talking()).toBe(0);
  });
});
