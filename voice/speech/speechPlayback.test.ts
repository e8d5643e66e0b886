import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settingsStore } from "../../client/settings/settingsStore";
import { FakeAudioBuffer, FakeAudioContext, speechSpectrum } from "../testing/fakeWebAudio";
import { avatarCallbacks, endSpeechTest, startSpeechTest } from "../testing/speechTestSetup";
import { int16Bytes, toBase64, wavFile } from "../testing/wavBytes";
import { avatarSpeechStore } from "./avatarSpeechState";
import { playLatestAudio, playSpeechAudio, prepareSpeechOutput, stopSpeech } from "./speechPlayback";

// 4 ms of a 1 kHz-ish tone at 16 kHz: small, but a real PCM WAV file.
const WAV = toBase64(wavFile({ rate: 16000, data: int16Bytes(Array.from({ length: 64 }, (_, i) => (i % 16) * 1000)) }));
const FRAME_MS = 16;

const context = () => FakeAudioContext.instances[0]!;
const lastSource = () => context().bufferSources.at(-1)!;
/** Lets decoding and the context's resume settle, then runs a few display frames. */
const frames = (n = 2) => vi.advanceTimersByTimeAsync(FRAME_MS * n);

beforeEach(() => {
  startSpeechTest();
});

afterEach(endSpeechTest);

describe("playLatestAudio", () => {
  it("ends the speech that plays before the next one starts; talking never exceeds one", async () => {
    const counts: number[] = [];
    const unsubscribe = avatarSpeechStore.subscribe((s) => counts.push(s.talkingCount));
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    await frames();
    expect(avatarSpeechStore.getState().talkingCount).toBe(1);
    const first = lastSource();

    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    // PCM into a running context starts within the call, and only after the first playback had
    // settled the avatar: the count went down to zero in between.
    expect(first.stopped).toBe(true);
    expect(lastSource()).not.toBe(first);
    expect(lastSource().started).toBe(true);
    expect(counts.filter((n, i) => i === 0 || n !== counts[i - 1])).toEqual([1, 0, 1]);
    await frames();
    expect(avatarSpeechStore.getState().talkingCount).toBe(1);
    expect(Math.max(...counts)).toBe(1);
    unsubscribe();
  });

  it("takes mute and volume changes within one frame while the mouth keeps moving", async () => {
    settingsStore.setState({ voiceVolume: 0.8 });
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    await frames(0);
    const gain = context().stageGains.at(-1)!.gain;
    expect(gain.value).toBe(0.8);
    context().spectrum = speechSpectrum();
    await frames();

    const mouths: string[] = [];
    const unsubscribe = avatarSpeechStore.subscribe((s) => mouths.push(s.mouth));
    settingsStore.setState({ isMuted: true });
    await frames(1);
    expect(gain.value).toBe(0);
    await frames(4);
    expect(mouths.some((m) => m !== "closed")).toBe(true);

    settingsStore.setState({ isMuted: false, voiceVolume: 0.35 });
    await frames(1);
    expect(gain.value).toBe(0.35);
    unsubscribe();
  });

  it("releases its nodes when the speech ends, leaves the avatar closed, and idles the context", async () => {
    const callbacks = avatarCallbacks();
    const onMouth = vi.fn(callbacks.onMouth);
    const onEnd = vi.fn(callbacks.onEnd);
    playLatestAudio({ audioBase64: WAV }, { ...callbacks, onMouth, onEnd });
    context().spectrum = speechSpectrum();
    await frames(3);
    const source = lastSource();
    expect(source.started).toBe(true);
    expect(source.buffer).toMatchObject({ sampleRate: 16000, length: 64 });
    // The WAV's samples are what the buffer holds.
    expect(Array.from(source.buffer!.getChannelData(0).subarray(0, 3))).toEqual([0, 1000 / 32768, 2000 / 32768]);
    expect(context().connectedNodes.length).toBeGreaterThanOrEqual(3);

    source.end();
    expect(onEnd).toHaveBeenCalledTimes(1);
    expect(onMouth).toHaveBeenLastCalledWith("closed");
    // The node may outlive the playback in the engine; the samples do not stay with it.
    expect(source.buffer).toBeNull();
    // Only the analyser the library keeps for itself is left; this playback's nodes are gone.
    expect(context().connectedNodes.map((n) => n.kind)).toEqual(["analyser", "gain"]);
    expect(context().state).toBe("running");

    const mouthCalls = onMouth.mock.calls.length;
    await frames(5);
    source.end();
    expect(onMouth.mock.calls.length).toBe(mouthCalls);
    expect(onEnd).toHaveBeenCalledTimes(1);
    expect(avatarSpeechStore.getState()).toMatchObject({ talkingCount: 0, mouth: "closed" });

    // Nothing renders while idle: the context is suspended, not closed, and the next speech
    // resumes it.
    await vi.advanceTimersByTimeAsync(10_000);
    expect(context().state).toBe("suspended");
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    await frames();
    expect(context().state).toBe("running");
    expect(avatarSpeechStore.getState().talkingCount).toBe(1);
    expect(FakeAudioContext.instances).toHaveLength(1);
  });

  it("leaves one analyser and no samples behind however many playbacks ended or were cut off", async () => {
    for (let i = 0; i < 20; i += 1) {
      playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
      await frames();
      // Every other playback ends by itself; the rest are cut off by the next.
      if (i % 2 === 0) lastSource().end();
    }
    stopSpeech();
    expect(context().bufferSources).toHaveLength(20);
    expect(context().bufferSources.filter((s) => s.buffer !== null || !s.disconnected)).toEqual([]);
    expect(context().analysers).toHaveLength(1);
    expect(context().connectedNodes.map((n) => n.kind)).toEqual(["analyser", "gain"]);
  });

  it("keeps the context running between speech that follows closely", async () => {
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    await frames();
    lastSource().end();
    await vi.advanceTimersByTimeAsync(8_000);
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    await vi.advanceTimersByTimeAsync(8_000);
    expect(context().state).toBe("running");
  });

  it("prepareSpeechOutput starts the output ahead of an answer and lets it idle when none comes", async () => {
    prepareSpeechOutput();
    await frames(0);
    expect(context().state).toBe("running");
    // A spoken answer within the idle time finds it running.
    await vi.advanceTimersByTimeAsync(5_000);
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    await vi.advanceTimersByTimeAsync(20_000);
    expect(context().state).toBe("running");
    lastSource().end();
    // A send whose answer carries no speech leaves it idle again.
    prepareSpeechOutput();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(context().state).toBe("suspended");
    expect(FakeAudioContext.instances).toHaveLength(1);
  });

  it("stopSpeech stops the sound and settles the avatar; with nothing playing it does nothing", async () => {
    stopSpeech();
    expect(avatarSpeechStore.getState()).toMatchObject({ talkingCount: 0, mouth: "closed" });

    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    context().spectrum = speechSpectrum();
    await frames(3);
    expect(avatarSpeechStore.getState().talkingCount).toBe(1);
    stopSpeech();
    expect(lastSource().stopped).toBe(true);
    expect(lastSource().disconnected).toBe(true);
    expect(avatarSpeechStore.getState()).toMatchObject({ talkingCount: 0, mouth: "closed" });
  });

  it("reads WAV itself, absent or empty media types included, and leaves other types to the platform", async () => {
    for (const audioMimeType of [undefined, "", "audio/wav", "audio/x-wav", "audio/mpeg"]) {
      playSpeechAudio({ audioBase64: WAV, audioMimeType }, { signal: new AbortController().signal });
    }
    await frames(0);
    expect(context().decodeCalls).toBe(1);
    expect(context().bufferSources.map((s) => s.buffer?.sampleRate)).toEqual([16000, 16000, 16000, 16000, 48000]);
  });
});

describe("playSpeechAudio", () => {
  function options() {
    return { onStart: vi.fn(), onEnd: vi.fn(), onMouth: vi.fn(), signal: new AbortController().signal };
  }

  it.each(["not base64!", "QUJD=RA", "A"])("reports invalid base64 %j with one onEnd and no onStart", (data) => {
    const o = options();
    playSpeechAudio({ audioBase64: data }, o);
    expect(o.onEnd).toHaveBeenCalledTimes(1);
    expect(o.onStart).not.toHaveBeenCalled();
    expect(o.onMouth).toHaveBeenCalledWith("closed");
    expect(console.error).toHaveBeenCalledWith("[audio] base64 decode failed", expect.anything());
    expect(FakeAudioContext.instances).toHaveLength(0);
  });

  it("accepts missing padding and white space", async () => {
    let decoded: number[] = [];
    FakeAudioContext.decode = (data) => {
      decoded = Array.from(new Uint8Array(data));
      return Promise.resolve(new FakeAudioBuffer(1, 10, 8000));
    };
    const o = options();
    playSpeechAudio({ audioBase64: " QUJD\nRA ", audioMimeType: "audio/ogg" }, o);
    await frames(0);
    expect(decoded).toEqual([0x41, 0x42, 0x43, 0x44]);
    expect(o.onStart).toHaveBeenCalledTimes(1);
    expect(o.onEnd).not.toHaveBeenCalled();
  });

  it("does nothing at all for a signal cancelled beforehand", () => {
    const o = options();
    const controller = new AbortController();
    controller.abort();
    playSpeechAudio({ audioBase64: WAV }, { ...o, signal: controller.signal });
    expect(o.onEnd).not.toHaveBeenCalled();
    expect(o.onMouth).not.toHaveBeenCalled();
    expect(FakeAudioContext.instances).toHaveLength(0);
  });

  interface Failure {
    decode?: "reject";
    resume?: "reject";
    damagedWav?: boolean;
  }
  it.each<[string, Failure]>([
    ["the platform cannot decode the data", { decode: "reject" }],
    ["the WAV file is damaged and the platform refuses it too", { decode: "reject", damagedWav: true }],
    ["the platform refuses to start the sound", { resume: "reject" }],
  ])("ends through playback failed when %s", async (_name, how) => {
    if (how.decode === "reject")
      FakeAudioContext.decode = () => Promise.reject(new DOMException("bad", "EncodingError"));
    if (how.resume === "reject")
      FakeAudioContext.resumeResult = () => Promise.reject(new DOMException("no", "NotAllowedError"));
    const o = options();
    const audioBase64 = how.damagedWav ? WAV.slice(0, 40) : WAV;
    playSpeechAudio({ audioBase64, audioMimeType: how.damagedWav ? "audio/wav" : "audio/ogg" }, o);
    await frames();
    expect(console.error).toHaveBeenCalledWith("[audio] playback failed", expect.anything());
    expect(o.onEnd).toHaveBeenCalledTimes(1);
    expect(o.onStart).not.toHaveBeenCalled();
    expect(o.onMouth).toHaveBeenLastCalledWith("closed");
    expect(context().bufferSources.filter((s) => !s.disconnected)).toEqual([]);
  });

  it("never starts after a cancellation that came while the data was being decoded", async () => {
    let release = (_: FakeAudioBuffer) => undefined as void;
    FakeAudioContext.decode = () => new Promise((resolve) => (release = resolve));
    const o = options();
    const controller = new AbortController();
    playSpeechAudio({ audioBase64: WAV, audioMimeType: "audio/ogg" }, { ...o, signal: controller.signal });
    await frames();
    controller.abort();
    expect(o.onEnd).toHaveBeenCalledTimes(1);
    release(new FakeAudioBuffer(1, 10, 8000));
    await frames(3);
    expect(o.onEnd).toHaveBeenCalledTimes(1);
    expect(o.onStart).not.toHaveBeenCalled();
    expect(context().bufferSources).toEqual([]);
  });

  it("starts the sound only once the suspended context runs again", async () => {
    let resumed = () => undefined as void;
    FakeAudioContext.resumeResult = () => new Promise<void>((resolve) => (resumed = resolve));
    const o = options();
    playSpeechAudio({ audioBase64: WAV }, o);
    await frames();
    expect(o.onStart).not.toHaveBeenCalled();
    resumed();
    await frames(0);
    expect(o.onStart).toHaveBeenCalledTimes(1);
    expect(lastSource().started).toBe(true);
  });

  it("clamps the initial volume and counts anything not finite as full", async () => {
    for (const volume of [0.25, 3, Number.NaN]) {
      playSpeechAudio({ audioBase64: WAV }, { ...options(), volume });
    }
    await frames(0);
    expect(context().stageGains.map((g) => g.gain.value)).toEqual([0.25, 1, 1]);
  });
});
