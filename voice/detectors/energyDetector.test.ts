import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { wavSamples } from "../testing/wavBytes";
import { MICROPHONE_CONSTRAINTS, type CaptureCallbacks } from "./captureCallbacks";
import { ENERGY, EnergyFrameAlgorithm, startEnergyVoiceCapture } from "./energyDetector";

// A frame's samples all hold one value, so its level equals that value; the first sample of a
// tagged frame tells frames apart in the delivered audio.
const frame = (level: number, tag?: number) => {
  const samples = new Float32Array(ENERGY.frameSamples).fill(level);
  if (tag !== undefined) samples[0] = (tag + 0.5) / 32767;
  return samples;
};

let events: string[];
let segments: Blob[];
let streamed: Float32Array[];
let levels: Array<[number, number]>;
/** How many levels had been reported at each state change. */
let levelsAtState: number[];
let algorithm: EnergyFrameAlgorithm;
let callbacks: CaptureCallbacks;

beforeEach(() => {
  events = [];
  segments = [];
  streamed = [];
  levels = [];
  levelsAtState = [];
  callbacks = {
    onSegment: (wav) => {
      events.push("segment");
      segments.push(wav);
    },
    onStateChange: (state) => {
      events.push(state);
      levelsAtState.push(levels.length);
    },
    onSpeechRealStart: () => events.push("realStart"),
    onSpeechAudio: (f) => streamed.push(f),
    onSegmentAborted: () => events.push("aborted"),
    onLevel: (level, p) => void levels.push([level, p]),
  };
  algorithm = new EnergyFrameAlgorithm(callbacks);
});

const push = (level: number, count = 1) => {
  for (let i = 0; i < count; i += 1) algorithm.push(frame(level));
};

describe("energy detector", () => {
  it("derives its frame counts from the millisecond settings", () => {
    expect([ENERGY.preRollFrames, ENERGY.capFrames]).toEqual([7, 235]);
  });

  it("aborts one loud frame followed by six quiet ones", () => {
    push(0, 3);
    push(0.1);
    push(0, 5);
    expect(events).toEqual(["speaking"]);
    push(0);
    expect(events).toEqual(["speaking", "listening", "aborted"]);
    expect(algorithm.inSpeech).toBe(false);
  });

  it("reports real start at the third loud frame, the starting one included, once", () => {
    push(0.1, 2);
    expect(events).toEqual(["speaking"]);
    push(0.1);
    expect(events).toEqual(["speaking", "realStart"]);
    push(0.1, 20);
    push(0, 2);
    push(0.1, 5);
    push(0, 6);
    expect(events).toEqual(["speaking", "realStart", "listening", "segment"]);
  });

  it("delivers up to 7 pre-roll frames ending with the starting frame, then the 6 quiet ones", async () => {
    for (let tag = 1; tag <= 10; tag += 1) algorithm.push(frame(0.001, tag));
    algorithm.push(frame(0.2, 11));
    algorithm.push(frame(0.2, 12));
    algorithm.push(frame(0.2, 13));
    for (let tag = 14; tag <= 19; tag += 1) algorithm.push(frame(0, tag));
    expect(events).toEqual(["speaking", "realStart", "listening", "segment"]);
    const samples = await wavSamples(segments[0]!);
    const tags = Array.from(
      { length: samples.length / ENERGY.frameSamples },
      (_, i) => samples[i * ENERGY.frameSamples],
    );
    expect(tags).toEqual([5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]);
    // The stream saw exactly the same frames in the same order.
    expect(streamed.map((f) => Math.trunc(f[0]! * 32767))).toEqual(tags);
  });

  it("cuts a continuous loud sound at 235 frames; the next frame starts anew; the floor holds during speech", async () => {
    push(0, 2);
    const floorBefore = algorithm.floor;
    push(0.1, ENERGY.capFrames - 3);
    expect(algorithm.floor).toBeCloseTo(floorBefore * 0.95 + 0.1 * 0.05, 9);
    expect(events).toEqual(["speaking", "realStart"]);
    push(0.1);
    expect(events).toEqual(["speaking", "realStart", "listening", "segment"]);
    expect((await wavSamples(segments[0]!)).length).toBe(ENERGY.capFrames * ENERGY.frameSamples);
    push(0.1);
    expect(events.at(-1)).toBe("speaking");
  });

  it("a quiet frame inside speech resets only when a loud frame follows", () => {
    push(0.1);
    for (let i = 0; i < 5; i += 1) {
      push(0, 5);
      push(0.1);
    }
    expect(events).toEqual(["speaking", "realStart"]);
  });

  // From the first floor 0.005 the frame itself moves the floor before the test, so the start
  // threshold 2.5 × floor lies at about 0.01357, above the absolute minimum 0.012.
  it.each([
    [0.012, false],
    [0.0135, false],
    [0.0136, true],
  ])("a first frame at level %s starts speech: %s", (level, starts) => {
    push(level);
    expect(events).toEqual(starts ? ["speaking"] : []);
  });

  it("a raised floor raises the start threshold; inside speech the loud threshold is 1.8 × floor", () => {
    // Noise rising slowly, each frame at twice the floor, lifts the floor without starting speech.
    while (algorithm.floor < 0.02) push(2 * algorithm.floor);
    push(0.045); // would start speech from the first floor
    expect(events).toEqual([]);
    push(3 * algorithm.floor);
    expect(events).toEqual(["speaking"]);
    const floor = algorithm.floor;
    push(1.7 * floor, 2); // below 1.8 × floor: quiet
    push(1.9 * floor, 2);
    expect(events).toEqual(["speaking", "realStart"]);
  });
});

describe("energy detector levels", () => {
  // Samples swinging by ±a have the level a: neither their mean (0) nor their mean square.
  const swing = (a: number) => Float32Array.from({ length: ENERGY.frameSamples }, (_, i) => (i % 2 ? a : -a));

  it("reports every frame's level with probability 0, outside and inside speech, before its other events", () => {
    const script = [0.001, 0.002, 0.1, 0.1, 0.1, ...Array<number>(6).fill(0.003), 0.004];
    for (const a of script) algorithm.push(swing(a));
    expect(events).toEqual(["speaking", "realStart", "listening", "segment"]);
    expect(levels.map(([, p]) => p)).toEqual(script.map(() => 0));
    levels.forEach(([level], i) => expect(level).toBeCloseTo(script[i]!, 6));
    // The starting frame's and the ending frame's levels came before their state changes.
    expect(levelsAtState).toEqual([3, 11]);
  });
});

// Just enough of the platform for the detector's start and stop: the microphone's tracks, the
// 16 kHz context with its source and script processor, and what each was asked to do.
class FakeTrack extends EventTarget {
  stopped = false;
  stop() {
    this.stopped = true;
  }
  /** The device went away. */
  end() {
    this.dispatchEvent(new Event("ended"));
  }
}

class FakeGraphNode {
  readonly outputs: unknown[] = [];
  disconnected = false;
  connect(target: unknown) {
    this.outputs.push(target);
  }
  disconnect() {
    this.disconnected = true;
  }
}

class FakeProcessor extends FakeGraphNode {
  onaudioprocess: ((event: { inputBuffer: { getChannelData(channel: number): Float32Array } }) => void) | null = null;
  constructor(
    readonly frameSamples: number,
    readonly inputs: number,
    readonly outputChannels: number,
  ) {
    super();
  }
  /** The platform hands the handler one frame. */
  feed(samples: Float32Array) {
    this.onaudioprocess?.({ inputBuffer: { getChannelData: () => samples } });
  }
}

class FakeMicContext {
  static refuse: Error | null = null;
  static last: FakeMicContext | null = null;
  readonly sampleRate: number;
  readonly destination = new FakeGraphNode();
  source: FakeGraphNode | null = null;
  processor: FakeProcessor | null = null;
  closed = false;
  closes = 0;
  constructor(options: { sampleRate: number }) {
    if (FakeMicContext.refuse) throw FakeMicContext.refuse;
    this.sampleRate = options.sampleRate;
    FakeMicContext.last = this;
  }
  createMediaStreamSource() {
    return (this.source = new FakeGraphNode());
  }
  createScriptProcessor(frameSamples: number, inputs: number, outputs: number) {
    return (this.processor = new FakeProcessor(frameSamples, inputs, outputs));
  }
  close() {
    this.closed = true;
    this.closes += 1;
    return Promise.resolve();
  }
}

describe("energy detector start and stop", () => {
  let tracks: FakeTrack[];
  let asked: unknown[];

  beforeEach(() => {
    tracks = [new FakeTrack()];
    asked = [];
    FakeMicContext.refuse = null;
    FakeMicContext.last = null;
    Object.defineProperty(navigator, "mediaDevices", {
      configurable: true,
      value: {
        getUserMedia: async (constraints: unknown) => {
          asked.push(constraints);
          return { getTracks: () => tracks };
        },
      },
    });
    (window as unknown as { AudioContext: unknown }).AudioContext = FakeMicContext;
  });

  afterEach(() => {
    delete (navigator as unknown as { mediaDevices?: unknown }).mediaDevices;
    delete (window as unknown as { AudioContext?: unknown }).AudioContext;
  });

  it("listens at 16 kHz in 2048-sample frames and, stopped mid-utterance, lets go of everything silently", async () => {
    const stop = await startEnergyVoiceCapture(callbacks);
    const context = FakeMicContext.last!;
    const processor = context.processor!;
    expect(asked).toEqual([{ audio: MICROPHONE_CONSTRAINTS }]);
    expect(context.sampleRate).toBe(16000);
    expect([processor.frameSamples, processor.inputs, processor.outputChannels]).toEqual([2048, 1, 1]);
    expect(context.source!.outputs).toEqual([processor]);
    expect(processor.outputs).toEqual([context.destination]);
    expect(events).toEqual(["listening"]);

    for (let i = 0; i < 3; i += 1) processor.feed(frame(0.1));
    expect(events).toEqual(["listening", "speaking", "realStart"]);
    const streamedBefore = streamed.length;
    stop();
    expect(processor.onaudioprocess).toBeNull();
    expect([processor.disconnected, context.source!.disconnected]).toEqual([true, true]);
    expect(tracks.every((t) => t.stopped)).toBe(true);
    expect(context.closed).toBe(true);
    // The utterance in progress is dropped: no end, no segment, no abort, nothing more streamed.
    processor.feed(frame(0));
    expect(events).toEqual(["listening", "speaking", "realStart"]);
    expect([segments, streamed.length]).toEqual([[], streamedBefore]);
  });

  it("when the microphone goes away, lets go of everything and reports it; stopping later does nothing more", async () => {
    const failures: unknown[] = [];
    const stop = await startEnergyVoiceCapture({ ...callbacks, onFailure: (error) => failures.push(error) });
    const context = FakeMicContext.last!;
    for (let i = 0; i < 2; i += 1) context.processor!.feed(frame(0.1));
    tracks[0]!.end();
    expect(failures).toHaveLength(1);
    expect([context.processor!.onaudioprocess, context.processor!.disconnected, context.closes]).toEqual([
      null,
      true,
      1,
    ]);
    expect(events).toEqual(["listening", "speaking"]);
    stop();
    tracks[0]!.end();
    expect([context.closes, failures.length]).toEqual([1, 1]);
  });

  it("fails with the platform's error when it refuses a 16 kHz context, and closes the microphone", async () => {
    const refused = new DOMException("sample rate not supported", "NotSupportedError");
    FakeMicContext.refuse = refused;
    await expect(startEnergyVoiceCapture(callbacks)).rejects.toBe(refused);
    expect(tracks.every((t) => t.stopped)).toBe(true);
    expect(events).toEqual([]);
  });
});
