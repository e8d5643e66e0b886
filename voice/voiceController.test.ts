import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settingsStore } from "../client/settings/settingsStore";
import type { CaptureCallbacks } from "./detectors/captureCallbacks";
import { echoStore } from "./echo/echoCapture";
import { startSileroWith, type SileroPlatform } from "./detectors/silero/sileroDetector";
import { SILERO } from "./detectors/silero/sileroFrames";
import { avatarSpeechStore } from "./speech/avatarSpeechState";
import {
  ECHO_GUARD_LEVEL,
  ECHO_TAIL_MS,
  createVoiceController,
  voiceDebug,
  type VoiceController,
} from "./voiceController";
import { voiceStatus, voiceStore } from "./voiceStore";

const mocks = vi.hoisted(() => ({
  startEnergy: vi.fn(),
  stopSpeech: vi.fn(),
  abortProactive: vi.fn(),
  transcribe: vi.fn(),
  createStream: vi.fn(),
}));
vi.mock("./detectors/energyDetector", () => ({ startEnergyVoiceCapture: mocks.startEnergy }));
vi.mock("./transcription/transcribeSegment", () => ({ transcribeSegment: mocks.transcribe }));
vi.mock("./transcription/transcriptionStream", () => ({ createTranscriptionStream: mocks.createStream }));

interface FakeStream {
  id: number;
  frames: Float32Array[];
  aborted: boolean;
  sendAudio(frame: Float32Array): void;
  abort(): void;
}

let voice: VoiceController;
let sileroStart: ReturnType<typeof vi.fn>;
let callbacks: CaptureCallbacks;
let stopDetector: ReturnType<typeof vi.fn>;
let streams: FakeStream[];
let handled: string[];
let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;
const getToken = async () => "tok";
const wav = new Blob([new Uint8Array(44)], { type: "audio/wav" });
const frame = () => new Float32Array(512);
const flush = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const status = () => voiceStatus(settingsStore.getState().micEnabled, voiceStore.getState());

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function enable(on: boolean) {
  settingsStore.setState({ micEnabled: on });
  voice.setEnabled(on);
}

beforeEach(() => {
  streams = [];
  handled = [];
  stopDetector = vi.fn();
  sileroStart = vi.fn(async (cb: CaptureCallbacks) => {
    callbacks = cb;
    return stopDetector;
  });
  voiceDebug.loadSileroPart = async () => ({ startSileroVoiceCapture: sileroStart }) as never;
  mocks.startEnergy.mockReset().mockImplementation(async (cb: CaptureCallbacks) => {
    callbacks = cb;
    return stopDetector;
  });
  mocks.stopSpeech.mockReset();
  mocks.abortProactive.mockReset();
  mocks.transcribe.mockReset().mockResolvedValue("こんにちは");
  mocks.createStream.mockReset().mockImplementation(() => {
    const stream: FakeStream = {
      id: streams.length,
      frames: [],
      aborted: false,
      sendAudio(f) {
        this.frames.push(f);
      },
      abort() {
        this.aborted = true;
      },
    };
    streams.push(stream);
    return stream;
  });
  warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
  error = vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
  voice = createVoiceController({
    getToken,
    onTranscript: (text) => handled.push(text),
    // What the shell hands in: the avatar's speech and the proactive request stop.
    onBargeIn: () => {
      mocks.stopSpeech();
      mocks.abortProactive();
    },
  });
});

afterEach(() => {
  voice.dispose();
});

describe("choosing the detector", () => {
  it("uses the Silero detector when it starts, and loads its part only once", async () => {
    const load = vi.fn(voiceDebug.loadSileroPart);
    voiceDebug.loadSileroPart = load;
    enable(true);
    expect(status()).toBe("listening");
    await flush();
    enable(false);
    enable(true);
    await flush();
    expect(load).toHaveBeenCalledTimes(1);
    expect(sileroStart).toHaveBeenCalledTimes(2);
    expect(mocks.startEnergy).not.toHaveBeenCalled();
  });

  it.each([
    ["the part cannot be loaded", "load"],
    ["the model runtime cannot start", "start"],
    ["the microphone fails for another reason", "mic"],
  ])("falls back to the energy detector when %s", async (_name, where) => {
    const failure = Object.assign(new Error(where), { name: where === "mic" ? "NotReadableError" : "Error" });
    if (where === "load") voiceDebug.loadSileroPart = async () => Promise.reject(failure);
    else sileroStart.mockRejectedValueOnce(failure);
    enable(true);
    await flush();
    expect(warn).toHaveBeenCalledWith("[voice] Silero VAD unavailable, falling back to energy VAD", failure);
    expect(mocks.startEnergy).toHaveBeenCalledTimes(1);
    expect(status()).toBe("listening");
  });

  it("does not fall back when the microphone is refused; off and on again retries", async () => {
    const refused = Object.assign(new Error("denied"), { name: "NotAllowedError" });
    sileroStart.mockRejectedValueOnce(refused);
    enable(true);
    await flush();
    expect(mocks.startEnergy).not.toHaveBeenCalled();
    expect(error).toHaveBeenCalledWith("[voice] mic start failed", refused);
    expect(status()).toBe("error");
    voice.setEnabled(true); // the failed capture stays in place: nothing happens
    await flush();
    expect(sileroStart).toHaveBeenCalledTimes(1);
    enable(false);
    expect(status()).toBe("off");
    enable(true);
    await flush();
    expect(status()).toBe("listening");
  });

  it("shows error when the energy detector cannot start either", async () => {
    sileroStart.mockRejectedValueOnce(new Error("no model"));
    mocks.startEnergy.mockRejectedValueOnce(new Error("no 16 kHz"));
    enable(true);
    await flush();
    expect(error.mock.calls[0]![0]).toBe("[voice] mic start failed");
    expect(status()).toBe("error");
  });
});

describe("a microphone lost after the start", () => {
  it("cannot be opened again after the 30 s cap: shows as a failed start; off and on again recovers", async () => {
    const lost = Object.assign(new Error("device gone"), { name: "NotReadableError" });
    let opens = 0;
    let deliver: ((frame: Float32Array) => void) | null = null;
    // The real Silero detector over a model that hears speech in frames whose first sample is 1.
    const platform: SileroPlatform = {
      loadModel: async () => ({
        initialState: () => null,
        run: async (f) => ({ probability: f[0]!, state: null }),
        release: () => undefined,
      }),
      async openFrames(onFrame) {
        opens += 1;
        if (opens === 2) throw lost;
        deliver = onFrame;
        return { stop: () => void (deliver = null) };
      },
    };
    sileroStart.mockImplementation((cb: CaptureCallbacks) => startSileroWith(platform, cb));
    const speak = async (count: number) => {
      for (let i = 0; i < count; i += 1) deliver?.(new Float32Array(SILERO.frameSamples).fill(1));
      await vi.advanceTimersByTimeAsync(0);
    };
    enable(true);
    await flush();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await speak(10);
      expect(status()).toBe("speaking");
      await vi.advanceTimersByTimeAsync(SILERO.utteranceCapMs);
    } finally {
      vi.useRealTimers();
    }
    expect(status()).toBe("error");
    expect(error).toHaveBeenCalledWith("[voice] mic start failed", lost);
    expect(voiceStore.getState().level).toBe(0);
    // What was said up to the cap is still transcribed.
    expect(mocks.transcribe).toHaveBeenCalledTimes(1);
    voice.setEnabled(true); // as after a failed start: nothing happens until voice is switched off
    await flush();
    expect([status(), opens]).toEqual(["error", 2]);
    enable(false);
    expect(status()).toBe("off");
    enable(true);
    await flush();
    expect([status(), opens]).toEqual(["listening", 3]);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await speak(1);
    } finally {
      vi.useRealTimers();
    }
    expect(status()).toBe("speaking");
  });

  it("gone mid-utterance: the utterance's stream is aborted and the status shows error", async () => {
    enable(true);
    await flush();
    callbacks.onStateChange!("speaking");
    callbacks.onSpeechAudio!(frame());
    callbacks.onFailure!(new Error("the microphone stopped: its track ended"));
    expect(streams[0]!.aborted).toBe(true);
    expect(status()).toBe("error");
  });

  it("reported after capture was switched off changes nothing", async () => {
    enable(true);
    await flush();
    const late = callbacks;
    enable(false);
    late.onFailure!(new Error("device gone"));
    expect(voiceStore.getState().failed).toBe(false);
  });
});

describe("start and stop", () => {
  it("stops capture when disposed", async () => {
    enable(true);
    await flush();
    voiceStore.setState({ level: 0.3 });
    voice.dispose();
    expect(stopDetector).toHaveBeenCalledTimes(1);
    expect(voiceStore.getState().level).toBe(0);
  });

  it("stops a detector at once when it becomes ready after capture was switched off; only one runs", async () => {
    const first = deferred<() => void>();
    const firstStop = vi.fn();
    sileroStart.mockImplementationOnce(() => first.promise);
    enable(true);
    enable(false);
    enable(true);
    await flush();
    expect(sileroStart).toHaveBeenCalledTimes(2);
    first.resolve(firstStop);
    await flush();
    expect(firstStop).toHaveBeenCalledTimes(1);
    expect(stopDetector).not.toHaveBeenCalled();
  });

  it("a start that fails after capture was switched off leaves failed false", async () => {
    const first = deferred<() => void>();
    sileroStart.mockImplementationOnce(() => first.promise);
    enable(true);
    enable(false);
    first.reject(Object.assign(new Error("denied"), { name: "NotAllowedError" }));
    await flush();
    expect(error.mock.calls[0]![0]).toBe("[voice] mic start failed");
    expect(voiceStore.getState().failed).toBe(false);
  });

  it("stopping aborts the utterance's stream, zeroes the level and keeps running transcriptions", async () => {
    const pending = deferred<string | null>();
    mocks.transcribe.mockReturnValueOnce(pending.promise);
    enable(true);
    await flush();
    callbacks.onSpeechAudio!(frame());
    callbacks.onSegment(wav);
    callbacks.onLevel!(0.2, 0.9);
    callbacks.onSpeechAudio!(frame());
    enable(false);
    expect(stopDetector).toHaveBeenCalledTimes(1);
    expect(streams.map((s) => s.aborted)).toEqual([false, true]);
    expect(voiceStore.getState().level).toBe(0);
    pending.resolve("まだ届く");
    await flush();
    expect(handled).toEqual(["まだ届く"]);
  });

  it("an utterance the stopping detector still delivers is transcribed by the batch request", async () => {
    enable(true);
    await flush();
    callbacks.onSpeechAudio!(frame());
    stopDetector.mockImplementation(() => callbacks.onSegment(wav));
    enable(false);
    expect(mocks.transcribe).toHaveBeenCalledWith(wav, null, getToken);
    expect(streams[0]!.aborted).toBe(true);
    await flush();
    expect(handled).toEqual(["こんにちは"]);
  });
});

describe("utterances", () => {
  beforeEach(async () => {
    enable(true);
    await flush();
  });

  it("opens one stream per utterance at its first audio and hands the stream to the transcription", async () => {
    callbacks.onStateChange!("speaking");
    expect(status()).toBe("speaking");
    callbacks.onSpeechAudio!(frame());
    callbacks.onSpeechAudio!(frame());
    callbacks.onStateChange!("listening");
    callbacks.onSegment(wav);
    expect(mocks.createStream).toHaveBeenCalledTimes(1);
    expect(mocks.createStream).toHaveBeenCalledWith(getToken);
    expect(streams[0]!.frames).toHaveLength(2);
    expect(mocks.transcribe).toHaveBeenCalledWith(wav, streams[0], getToken);
    callbacks.onSpeechAudio!(frame());
    expect(streams).toHaveLength(2);
    await flush();
    expect(handled).toEqual(["こんにちは"]);
  });

  it("aborts the stream of a discarded utterance", () => {
    callbacks.onSpeechAudio!(frame());
    callbacks.onSegmentAborted!();
    expect(streams[0]!.aborted).toBe(true);
    callbacks.onSpeechAudio!(frame());
    expect(streams).toHaveLength(2);
    expect(mocks.transcribe).not.toHaveBeenCalled();
  });

  it("counts transcriptions in flight: two utterances show transcribing until both complete", async () => {
    const first = deferred<string | null>();
    const second = deferred<string | null>();
    mocks.transcribe.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    callbacks.onSegment(wav);
    callbacks.onSegment(wav);
    expect(voiceStore.getState().transcribingCount).toBe(2);
    expect(status()).toBe("transcribing");
    callbacks.onStateChange!("speaking");
    expect(status()).toBe("speaking");
    callbacks.onStateChange!("listening");
    second.resolve("二つ目");
    await flush();
    expect(status()).toBe("transcribing");
    first.resolve(null);
    await flush();
    expect(status()).toBe("listening");
    expect(handled).toEqual(["二つ目"]);
  });

  it("stops the avatar's speech and the proactive request at real start", () => {
    callbacks.onStateChange!("speaking");
    expect(mocks.stopSpeech).not.toHaveBeenCalled();
    callbacks.onSpeechRealStart!();
    expect(mocks.stopSpeech).toHaveBeenCalledTimes(1);
    expect(mocks.abortProactive).toHaveBeenCalledTimes(1);
  });

  it("writes the level at most every 100 ms", () => {
    const now = vi.spyOn(performance, "now");
    now.mockReturnValue(1000);
    callbacks.onLevel!(0.1, 0);
    now.mockReturnValue(1099);
    callbacks.onLevel!(0.2, 0);
    expect(voiceStore.getState().level).toBe(0.1);
    now.mockReturnValue(1100);
    callbacks.onLevel!(0.3, 0);
    expect(voiceStore.getState().level).toBe(0.3);
  });
});

describe("while the avatar talks and the echo canceller has not converged", () => {
  beforeEach(async () => {
    enable(true);
    await flush();
    avatarSpeechStore.getState().incTalking();
    callbacks.onStateChange!("speaking");
  });

  it("the status shows speaking only once the utterance is taken as the user's", () => {
    const seen: string[] = [];
    voiceStore.subscribe(() => seen.push(status()));
    expect(status()).toBe("listening");
    callbacks.onLevel!(ECHO_GUARD_LEVEL / 2, 0.9);
    callbacks.onSpeechRealStart!();
    callbacks.onStateChange!("listening");
    callbacks.onSegment(wav);
    // The avatar's own voice, start to end: never shown as the user speaking.
    expect(seen).not.toContain("speaking");
    callbacks.onStateChange!("speaking");
    callbacks.onLevel!(ECHO_GUARD_LEVEL / 2, 0.9);
    expect(status()).toBe("listening");
    callbacks.onLevel!(ECHO_GUARD_LEVEL * 2, 0.9);
    callbacks.onSpeechRealStart!();
    expect(status()).toBe("speaking");
    callbacks.onStateChange!("listening");
    expect(status()).toBe("listening");
  });

  it("an utterance that stays below the echo level neither stops the avatar nor is sent", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    for (let i = 0; i < 10; i += 1) callbacks.onLevel!(ECHO_GUARD_LEVEL / 2, 0.9);
    callbacks.onSpeechAudio!(frame());
    callbacks.onSpeechRealStart!();
    callbacks.onLevel!(ECHO_GUARD_LEVEL * 0.9, 0.9);
    callbacks.onStateChange!("listening");
    callbacks.onSegment(wav);
    expect(mocks.stopSpeech).not.toHaveBeenCalled();
    expect(mocks.transcribe).not.toHaveBeenCalled();
    expect(streams[0]!.aborted).toBe(true);
    await flush();
    expect(handled).toEqual([]);
    expect(info.mock.calls.map((c) => c[0])).toEqual([
      "[voice] echo canceller not converged: holding an utterance heard while the avatar talks",
      "[voice] dropped utterance heard while the avatar was talking",
    ]);
  });

  it.each([
    ["before real start", true],
    ["after real start", false],
  ])("the user speaking louder than the echo barges in (loud frame %s)", async (_name, loudFirst) => {
    if (loudFirst) callbacks.onLevel!(ECHO_GUARD_LEVEL * 2, 0.9);
    callbacks.onSpeechRealStart!();
    if (!loudFirst) {
      expect(mocks.stopSpeech).not.toHaveBeenCalled();
      callbacks.onLevel!(ECHO_GUARD_LEVEL * 2, 0.9);
    }
    expect(mocks.stopSpeech).toHaveBeenCalledTimes(1);
    expect(mocks.abortProactive).toHaveBeenCalledTimes(1);
    expect(status()).toBe("speaking");
    callbacks.onSegment(wav);
    await flush();
    expect(handled).toEqual(["こんにちは"]);
  });
});

describe("while the avatar talks and the echo canceller has converged", () => {
  it.each([
    ["while it talks", false],
    ["just after it stopped", true],
  ])("a quiet utterance %s barges in at real start and is sent", async (_name, stopped) => {
    echoStore.setState({ running: 1, converged: true });
    enable(true);
    await flush();
    avatarSpeechStore.getState().incTalking();
    if (stopped) avatarSpeechStore.getState().decTalking();
    callbacks.onStateChange!("speaking");
    callbacks.onLevel!(ECHO_GUARD_LEVEL / 10, 0.9);
    expect(mocks.stopSpeech).not.toHaveBeenCalled();
    callbacks.onSpeechRealStart!();
    expect(mocks.stopSpeech).toHaveBeenCalledTimes(1);
    expect(mocks.abortProactive).toHaveBeenCalledTimes(1);
    callbacks.onSegment(wav);
    await flush();
    expect(handled).toEqual(["こんにちは"]);
  });
});

describe("just after the avatar stopped talking", () => {
  it.each([
    [ECHO_TAIL_MS - 100, false],
    [ECHO_TAIL_MS + 100, true],
  ])("an utterance starting %i ms after the avatar's speech ended barges in: %s", async (after, bargesIn) => {
    const now = vi.spyOn(performance, "now").mockReturnValue(10_000);
    enable(true);
    await flush();
    avatarSpeechStore.getState().incTalking();
    avatarSpeechStore.getState().decTalking();
    now.mockReturnValue(10_000 + after);
    callbacks.onStateChange!("speaking");
    callbacks.onLevel!(ECHO_GUARD_LEVEL / 2, 0.9);
    callbacks.onSpeechRealStart!();
    expect(mocks.stopSpeech).toHaveBeenCalledTimes(bargesIn ? 1 : 0);
    expect(status()).toBe(bargesIn ? "speaking" : "listening");
    callbacks.onSegment(wav);
    expect(mocks.transcribe).toHaveBeenCalledTimes(bargesIn ? 1 : 0);
  });
});
