import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  FakeAudioContext,
  installFakeWebAudio,
  removeFakeWebAudio,
  routeFromSource,
  speechSpectrum,
} from "../testing/fakeWebAudio";
import { createLipSyncController, visemeToMouth } from "./lipSync";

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
  let player: HTMLAudioElement;

  beforeEach(() => {
    installFakeWebAudio();
    player = new Audio();
    player.src = "blob:speech";
  });
  afterEach(removeFakeWebAudio);

  const context = () => FakeAudioContext.instances[0];

  it("puts the gain stage after the analysis, at the clamped initial gain", () => {
    createLipSyncController(player, 1.5);
    expect(routeFromSource(context())).toEqual(["source", "analyser", "gain", "destination"]);
    expect(context().sources[0].mediaElement).toBe(player);
    expect(context().analysers[0].fftSize).toBe(2048);
    expect(context().gains[0].gain.value).toBe(1);
  });

  it.each([
    [0.4, 0.4],
    [1.5, 1],
    [-0.2, 0],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
  ])("setGain(%s) sets %s", (value, expected) => {
    const controller = createLipSyncController(player, 0.5);
    controller.setGain(value);
    expect(context().gains[0].gain.value).toBe(expected);
  });

  it("answers closed for silence and follows speech whatever the gain", () => {
    const controller = createLipSyncController(player, 0);
    expect(controller.processFrame()).toBe("closed");
    context().spectrum = speechSpectrum();
    const shapes = Array.from({ length: 5 }, () => controller.processFrame());
    expect(shapes.some((shape) => shape !== "closed")).toBe(true);
  });

  it("stops once: closes its context, then answers closed without analysing", () => {
    const controller = createLipSyncController(player);
    context().spectrum = speechSpectrum();
    controller.stop();
    controller.stop();
    const reads = context().analysers[0].reads;
    expect(controller.processFrame()).toBe("closed");
    expect(context().analysers[0].reads).toBe(reads);
    expect(context().closeCalls).toBe(1);
    expect(context().state).toBe("closed");
  });
});
