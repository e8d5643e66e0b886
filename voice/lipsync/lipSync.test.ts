import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  FakeAudioContext,
  type FakeNode,
  installFakeWebAudio,
  removeFakeWebAudio,
  routesFromSource,
  speechSpectrum,
} from "../testing/fakeWebAudio";
import { createLipSyncController, lipSyncAudioContext, visemeToMouth } from "./lipSync";

describe("visemeToMouth", () => {
  it.each([
    ["viseme_aa", "a"],
    ["viseme_PP", "a"],
    ["viseme_O", "o"],
    ["viseme_kk", "o"],
    ["viseme_U", "u"],
    ["viseme_E", "u"],
    ["viseme_I", "u"],
    ["viseme_CH", "u"],
    ["viseme_SS", "u"],
    ["viseme_DD", "u"],
    ["viseme_nn", "u"],
    ["viseme_TH", "u"],
    ["viseme_FF", "u"],
    ["viseme_RR", "u"],
    ["viseme_sil", "closed"],
    ["viseme_XX", "closed"],
    ["toString", "closed"],
    [undefined, "closed"],
  ])("%s gives %s", (viseme, mouth) => {
    expect(visemeToMouth(viseme)).toBe(mouth);
  });
});

describe("lip-sync controller", () => {
  beforeEach(installFakeWebAudio);
  afterEach(() => {
    removeFakeWebAudio();
  });

  const context = () => FakeAudioContext.instances[0]!;
  const newSource = () => lipSyncAudioContext().createBufferSource();

  it("analyses the source at full level and plays it through the gain stage, at the clamped initial gain", () => {
    createLipSyncController(newSource(), 1.5);
    expect(routesFromSource(context())).toEqual([
      ["source", "analyser"],
      ["source", "gain", "gain", "destination"],
    ]);
    expect(context().analysers.at(-1)!.fftSize).toBe(2048);
    expect(context().stageGains[0]!.gain.value).toBe(1);
  });

  it.each([
    [0.4, 0.4],
    [1.5, 1],
    [-0.2, 0],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
  ])("setGain(%s) sets %s", (value, expected) => {
    const controller = createLipSyncController(newSource(), 0.5);
    controller.setGain(value);
    expect(context().stageGains[0]!.gain.value).toBe(expected);
  });

  it("answers closed for silence and follows speech whatever the gain", () => {
    const controller = createLipSyncController(newSource(), 0);
    expect(controller.processFrame()).toBe("closed");
    context().spectrum = speechSpectrum();
    const shapes = Array.from({ length: 5 }, () => controller.processFrame());
    expect(shapes.some((shape) => shape !== "closed")).toBe(true);
  });

  it("gives every controller its own gain and history on the one analyser of the shared context", () => {
    const first = createLipSyncController(newSource());
    context().spectrum = speechSpectrum();
    for (let i = 0; i < 5; i += 1) first.processFrame();
    first.stop();
    context().spectrum = new Uint8Array(1024);
    // The next playback starts in silence: no history of the earlier speech carries over.
    const second = createLipSyncController(newSource());
    expect(second.processFrame()).toBe("closed");
    expect(FakeAudioContext.instances).toHaveLength(1);
    // An analyser holds a large fixed buffer in WebKit: playbacks must not each make one.
    expect(context().analysers).toHaveLength(1);
    expect(context().analysers[0]!.reads).toBe(6);
    expect(context().stageGains).toHaveLength(2);
  });

  it("stops once: lets go of its gain and the analyser, keeps the shared context, then answers closed without analysing", () => {
    const source = newSource();
    const controller = createLipSyncController(source);
    context().spectrum = speechSpectrum();
    controller.stop();
    controller.stop();
    const analyser = context().analysers.at(-1)!;
    const reads = analyser.reads;
    expect(controller.processFrame()).toBe("closed");
    expect(analyser.reads).toBe(reads);
    expect((source as unknown as FakeNode).outputs.size).toBe(0);
    expect(context().stageGains[0]!.disconnected).toBe(true);
    expect(context().closeCalls).toBe(0);
    expect(lipSyncAudioContext()).toBe(context());
  });

  it("makes a new shared context when the old one was closed", () => {
    const first = lipSyncAudioContext();
    void first.close();
    expect(lipSyncAudioContext()).not.toBe(first);
    expect(FakeAudioContext.instances).toHaveLength(2);
  });
});
