import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { wavSamples } from "../../testing/wavBytes";
import type { CaptureCallbacks, StopCapture } from "../captureCallbacks";
import { startSileroWith, type SileroModel, type SileroPlatform } from "./sileroDetector";
import { SILERO } from "./sileroFrames";

// Each frame carries its number in the first sample, and the fake model answers the probability
// the test scripted for it, so the tests drive the frame algorithm through the real detector.
const N = SILERO.frameSamples;
const tagOf = (frame: Float32Array | Int16Array, offset = 0) =>
  Math.trunc(frame[offset]! * (frame instanceof Int16Array ? 1 : 32767));

let probabilities: Map<number, number>;
let deliver: ((frame: Float32Array) => void) | null;
/** Ends the open microphone's track, as the platform does when the device goes away. */
let endMicrophone: (() => void) | null;
let opens: number;
let sourceStops: number;
let modelStates: unknown[];
let released: number;
let platformReleases: number;
/** What the next opening of the microphone fails with, if anything. */
let openFailure: unknown;
/** Holds the next opening until the test settles it. */
let openGate: Promise<void> | null;
let levels: Array<[number, number]>;
let failures: unknown[];
let levelsAtSpeechStart: number | null;
let nextTag: number;
let events: string[];
let segments: Blob[];
let streamed: number[];
let stop: StopCapture;

const platform: SileroPlatform = {
  async loadModel(): Promise<SileroModel> {
    return {
      initialState: () => ({ step: 0 }),
      async run(frame, state) {
        modelStates.push(state);
        return {
          probability: probabilities.get(tagOf(frame)) ?? 0,
          state: { step: (state as { step: number }).step + 1 },
        };
      },
      release: () => void (released += 1),
    };
  },
  async openFrames(onFrame, onEnded) {
    opens += 1;
    if (openGate) await openGate;
    if (openFailure !== undefined) throw openFailure;
    deliver = onFrame;
    endMicrophone = onEnded;
    return {
      stop: () => {
        sourceStops += 1;
        deliver = null;
        endMicrophone = null;
      },
    };
  },
  release: () => void (platformReleases += 1),
};

async function frames(...ps: number[]): Promise<void> {
  for (const p of ps) {
    const tag = nextTag++;
    probabilities.set(tag, p);
    // The rest of the frame swings by half the probability, so its level is known.
    const frame = Float32Array.from({ length: N }, (_, i) => (i % 2 ? p / 2 : -p / 2));
    frame[0] = (tag + 0.5) / 32767;
    deliver?.(frame);
  }
  // Let the model runs and their chain settle.
  for (let i = 0; i < ps.length * 4 + 4; i += 1) await Promise.resolve();
}
const repeat = (p: number, count: number) => Array<number>(count).fill(p);

async function segmentTags(blob: Blob): Promise<number[]> {
  const samples = await wavSamples(blob);
  return Array.from({ length: samples.length / N }, (_, i) => samples[i * N]!);
}

beforeEach(async () => {
  probabilities = new Map();
  deliver = null;
  endMicrophone = null;
  opens = 0;
  sourceStops = 0;
  modelStates = [];
  released = 0;
  platformReleases = 0;
  openFailure = undefined;
  openGate = null;
  levels = [];
  failures = [];
  levelsAtSpeechStart = null;
  nextTag = 1;
  events = [];
  segments = [];
  streamed = [];
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  const callbacks: CaptureCallbacks = {
    onSegment: (wav) => {
      events.push("segment");
      segments.push(wav);
    },
    onStateChange: (s) => {
      events.push(s);
      if (s === "speaking") levelsAtSpeechStart = levels.length;
    },
    onSpeechRealStart: () => events.push("realStart"),
    onSpeechAudio: (f) => streamed.push(tagOf(f)),
    onSegmentAborted: () => events.push("aborted"),
    onLevel: (level, p) => void levels.push([level, p]),
    onFailure: (error) => failures.push(error),
  };
  stop = await startSileroWith(platform, callbacks);
  events.length = 0;
});

afterEach(() => {
  stop();
  vi.useRealTimers();
});

describe("Silero detector", () => {
  it("derives its frame counts from the millisecond settings", () => {
    expect([
      SILERO.redemptionFrames,
      SILERO.preSpeechPadFrames,
      SILERO.minSpeechFrames,
      SILERO.streamingPreRollFrames,
    ]).toEqual([18, 25, 7, 25]);
  });

  it("reports real start at the 7th speech frame, once, and ends at the 18th low frame", async () => {
    await frames(...repeat(0.9, 6));
    expect(events).toEqual(["speaking"]);
    await frames(0.9);
    expect(events).toEqual(["speaking", "realStart"]);
    await frames(...repeat(0.9, 5), ...repeat(0.1, 17));
    expect(events).toEqual(["speaking", "realStart"]);
    await frames(0.1);
    expect(events).toEqual(["speaking", "realStart", "listening", "segment"]);
    expect(await segmentTags(segments[0]!)).toEqual(Array.from({ length: 30 }, (_, i) => i + 1));
  });

  it("a speech frame resets the redemption count; frames between 0.35 and 0.5 change neither count", async () => {
    await frames(...repeat(0.9, 7), ...repeat(0.1, 17), 0.9, ...repeat(0.1, 17));
    expect(events).toEqual(["speaking", "realStart"]);
    await frames(...repeat(0.4, 40), 0.35);
    expect(events).toEqual(["speaking", "realStart"]);
    await frames(0.2);
    expect(events).toEqual(["speaking", "realStart", "listening", "segment"]);
    // The band does not count as speech either: a short utterance padded with it is a misfire.
    events.length = 0;
    await frames(...repeat(0.9, 3), ...repeat(0.45, 10), ...repeat(0.1, 18));
    expect(events).toEqual(["speaking", "aborted", "listening"]);
  });

  it("discards an utterance with fewer than 7 speech frames after streaming its frames", async () => {
    await frames(0.1, 0.1, ...repeat(0.9, 6), ...repeat(0.1, 18));
    expect(events).toEqual(["speaking", "aborted", "listening"]);
    expect(streamed).toEqual(Array.from({ length: 26 }, (_, i) => i + 1));
    expect(segments).toEqual([]);
  });

  it("streams up to 25 pre-roll frames ending with the starting frame, then every later frame directly", async () => {
    await frames(...repeat(0.1, 40));
    expect(streamed).toEqual([]);
    await frames(0.9);
    expect(streamed).toEqual(Array.from({ length: 25 }, (_, i) => i + 17));
    await frames(...repeat(0.9, 6), ...repeat(0.1, 18));
    expect(streamed).toEqual(Array.from({ length: 49 }, (_, i) => i + 17));
    // The delivered utterance holds 25 pad frames before its first speech frame (the streaming
    // pre-roll counts the starting frame among its 25).
    expect(await segmentTags(segments[0]!)).toEqual(Array.from({ length: 50 }, (_, i) => i + 16));
  });

  it("carries the model state from frame to frame", async () => {
    await frames(0.1, 0.1, 0.1);
    expect(modelStates).toEqual([{ step: 0 }, { step: 1 }, { step: 2 }]);
  });

  it.each([
    [7, ["speaking", "realStart", "listening", "segment"]],
    [6, ["speaking", "aborted", "listening"]],
  ])("stopped in the middle of an utterance with %i speech frames", async (speech, expected) => {
    await frames(...repeat(0.9, speech), ...repeat(0.1, 5));
    stop();
    expect(events).toEqual(expected);
    expect([sourceStops, released]).toEqual([1, 1]);
    await frames(0.9);
    expect(events).toEqual(expected);
  });

  it("pauses at the 30 s cap, delivers what was said, opens the microphone anew and resets the model", async () => {
    await frames(...repeat(0.9, 10));
    expect(opens).toBe(1);
    await vi.advanceTimersByTimeAsync(SILERO.utteranceCapMs);
    expect(events).toEqual(["speaking", "realStart", "listening", "segment"]);
    expect(await segmentTags(segments[0]!)).toEqual(Array.from({ length: 10 }, (_, i) => i + 1));
    expect([opens, sourceStops]).toEqual([2, 1]);
    modelStates.length = 0;
    await frames(...repeat(0.9, 7));
    expect(modelStates[0]).toEqual({ step: 0 });
    expect(events.slice(4)).toEqual(["speaking", "realStart"]);
  });

  it("reports every frame's level and probability, before the frame's other events", async () => {
    await frames(0.1, 0.3, 0.9);
    expect(levelsAtSpeechStart).toBe(3);
    await frames(...repeat(0.9, 6), ...repeat(0.2, 18));
    const expected = [0.1, 0.3, ...repeat(0.9, 7), ...repeat(0.2, 18)];
    expect(levels.map(([, p]) => p)).toEqual(expected);
    // The level is the root mean square of the samples (the tag sample aside: half the swing).
    levels.forEach(([level], i) => expect(level).toBeCloseTo(expected[i]! / 2, 2));
  });

  it("when the microphone cannot be opened again after the cap, reports it and lets go of everything", async () => {
    await frames(...repeat(0.9, 10));
    const lost = Object.assign(new Error("device gone"), { name: "NotReadableError" });
    openFailure = lost;
    await vi.advanceTimersByTimeAsync(SILERO.utteranceCapMs);
    // What was said up to the cap is still delivered.
    expect(events).toEqual(["speaking", "realStart", "listening", "segment"]);
    expect(failures).toEqual([lost]);
    expect([opens, sourceStops, released, platformReleases]).toEqual([2, 1, 1, 1]);
    // Stopping it afterwards releases nothing twice.
    stop();
    expect([sourceStops, released, platformReleases]).toEqual([1, 1, 1]);
  });

  it("when the microphone goes away, delivers the utterance in progress, reports it and lets go of everything", async () => {
    await frames(...repeat(0.9, 8));
    endMicrophone!();
    expect(events).toEqual(["speaking", "realStart", "listening", "segment"]);
    expect(failures).toHaveLength(1);
    expect([sourceStops, released, platformReleases]).toEqual([1, 1, 1]);
    stop();
    await vi.advanceTimersByTimeAsync(SILERO.utteranceCapMs * 2);
    expect([opens, sourceStops, released, failures.length]).toEqual([1, 1, 1, 1]);
  });

  it.each([
    ["fails", true],
    ["succeeds", false],
  ])(
    "stopped while the microphone opens again after the cap, and the opening %s: nothing is reported",
    async (_, fails) => {
      await frames(...repeat(0.9, 10));
      let open!: () => void;
      openGate = new Promise((resolve) => (open = resolve));
      if (fails) openFailure = new Error("device gone");
      await vi.advanceTimersByTimeAsync(SILERO.utteranceCapMs);
      stop();
      open();
      await vi.advanceTimersByTimeAsync(0);
      expect(failures).toEqual([]);
      // A microphone that opened too late is closed at once.
      expect([sourceStops, released, platformReleases]).toEqual([fails ? 1 : 2, 1, 1]);
    },
  );

  it("cancels the cap timer when the utterance ends in time", async () => {
    await frames(...repeat(0.9, 7), ...repeat(0.1, 18));
    await vi.advanceTimersByTimeAsync(SILERO.utteranceCapMs * 2);
    expect(opens).toBe(1);
  });
});

describe("Silero detector start", () => {
  it("fails with the microphone's error unchanged and releases the model", async () => {
    const refused = Object.assign(new Error("denied"), { name: "NotAllowedError" });
    let releasedHere = 0;
    const failing: SileroPlatform = {
      loadModel: async () => ({
        initialState: () => null,
        run: async () => ({ probability: 0, state: null }),
        release: () => void (releasedHere += 1),
      }),
      openFrames: async () => {
        throw refused;
      },
    };
    await expect(startSileroWith(failing, { onSegment: () => undefined })).rejects.toBe(refused);
    expect(releasedHere).toBe(1);
  });
});
