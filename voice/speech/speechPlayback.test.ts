import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { settingsStore } from "../../client/settings/settingsStore";
import { FakeAudioContext, installFakeWebAudio, removeFakeWebAudio, speechSpectrum } from "../testing/fakeWebAudio";
import { avatarSpeechStore, resetAvatarSpeechState } from "./avatarSpeechState";
import { playLatestAudio, playSpeechAudio, stopSpeech } from "./speechPlayback";

const WAV = btoa("RIFF....WAVEfmt ");
const FRAME_MS = 16;

let players: HTMLMediaElement[];
let blobs: Blob[];
let revoked: string[];
let playImpl: (el: HTMLMediaElement) => Promise<void>;

function avatarCallbacks() {
  const s = avatarSpeechStore.getState();
  return { onStart: s.incTalking, onEnd: s.decTalking, onMouth: s.setMouth };
}

function lastContext() {
  return FakeAudioContext.instances.at(-1)!;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  installFakeWebAudio();
  resetAvatarSpeechState();
  settingsStore.setState({ isMuted: false, voiceVolume: 1 });
  players = [];
  blobs = [];
  revoked = [];
  // A browser leaves the paused state and fires "play" as a queued task after play() is asked.
  playImpl = (el) => {
    setTimeout(() => el.dispatchEvent(new Event("play")), 0);
    return Promise.resolve();
  };
  vi.spyOn(HTMLMediaElement.prototype, "play").mockImplementation(function (this: HTMLMediaElement) {
    players.push(this);
    return playImpl(this);
  });
  vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => undefined);
  vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => undefined);
  let next = 0;
  URL.createObjectURL = vi.fn((blob: Blob) => {
    blobs.push(blob);
    next += 1;
    return `blob:speech-${next}`;
  });
  URL.revokeObjectURL = vi.fn((url: string) => void revoked.push(url));
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});

afterEach(() => {
  stopSpeech();
  vi.useRealTimers();
  removeFakeWebAudio();
});

describe("playLatestAudio", () => {
  it("ends the speech that plays before the next one starts; talking never exceeds one", async () => {
    const counts: number[] = [];
    const unsubscribe = avatarSpeechStore.subscribe((s) => counts.push(s.talkingCount));
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    await vi.advanceTimersByTimeAsync(FRAME_MS * 2);
    expect(avatarSpeechStore.getState().talkingCount).toBe(1);

    let stateAtSecondPlay: unknown;
    playImpl = (el) => {
      stateAtSecondPlay = { ...avatarSpeechStore.getState() };
      setTimeout(() => el.dispatchEvent(new Event("play")), 0);
      return Promise.resolve();
    };
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    expect(stateAtSecondPlay).toMatchObject({ talkingCount: 0, mouth: "closed" });
    await vi.advanceTimersByTimeAsync(FRAME_MS * 2);
    expect(avatarSpeechStore.getState().talkingCount).toBe(1);
    expect(Math.max(...counts)).toBe(1);
    unsubscribe();
  });

  it("takes mute and volume changes within one frame while the mouth keeps moving", async () => {
    settingsStore.setState({ voiceVolume: 0.8 });
    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    const context = lastContext();
    const gain = context.gains[0].gain;
    expect(gain.value).toBe(0.8);
    context.spectrum = speechSpectrum();
    await vi.advanceTimersByTimeAsync(FRAME_MS * 2);

    const mouths: string[] = [];
    const unsubscribe = avatarSpeechStore.subscribe((s) => mouths.push(s.mouth));
    settingsStore.setState({ isMuted: true });
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(gain.value).toBe(0);
    await vi.advanceTimersByTimeAsync(FRAME_MS * 4);
    expect(mouths.some((m) => m !== "closed")).toBe(true);

    settingsStore.setState({ isMuted: false, voiceVolume: 0.35 });
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(gain.value).toBe(0.35);
    unsubscribe();
  });

  it("releases everything when the speech ends and leaves the avatar closed and silent", async () => {
    const callbacks = avatarCallbacks();
    const onMouth = vi.fn(callbacks.onMouth);
    const onEnd = vi.fn(callbacks.onEnd);
    playLatestAudio({ audioBase64: WAV }, { ...callbacks, onMouth, onEnd });
    const context = lastContext();
    context.spectrum = speechSpectrum();
    await vi.advanceTimersByTimeAsync(FRAME_MS * 3);
    const player = players[0];
    expect(player.getAttribute("src")).toBe("blob:speech-1");

    player.dispatchEvent(new Event("ended"));
    expect(onEnd).toHaveBeenCalledTimes(1);
    expect(onMouth).toHaveBeenLastCalledWith("closed");
    expect(context.state).toBe("closed");
    expect(player.hasAttribute("src")).toBe(false);
    expect(HTMLMediaElement.prototype.load).toHaveBeenCalled();
    expect(revoked).toEqual(["blob:speech-1"]);

    const mouthCalls = onMouth.mock.calls.length;
    await vi.advanceTimersByTimeAsync(FRAME_MS * 5);
    player.dispatchEvent(new Event("error"));
    expect(onMouth.mock.calls.length).toBe(mouthCalls);
    expect(onEnd).toHaveBeenCalledTimes(1);
    expect(avatarSpeechStore.getState()).toMatchObject({ talkingCount: 0, mouth: "closed" });
  });

  it("stopSpeech pauses the player and settles the avatar; with nothing playing it does nothing", async () => {
    stopSpeech();
    expect(avatarSpeechStore.getState()).toMatchObject({ talkingCount: 0, mouth: "closed" });

    playLatestAudio({ audioBase64: WAV }, avatarCallbacks());
    lastContext().spectrum = speechSpectrum();
    await vi.advanceTimersByTimeAsync(FRAME_MS * 3);
    expect(avatarSpeechStore.getState().talkingCount).toBe(1);
    stopSpeech();
    expect(HTMLMediaElement.prototype.pause).toHaveBeenCalled();
    expect(avatarSpeechStore.getState()).toMatchObject({ talkingCount: 0, mouth: "closed" });
    expect(lastContext().state).toBe("closed");
  });

  it("plays data without a media type as WAV", () => {
    for (const audioMimeType of [undefined, "", "audio/mpeg"]) {
      playLatestAudio({ audioBase64: WAV, audioMimeType }, {});
    }
    expect(blobs.map((b) => b.type)).toEqual(["audio/wav", "audio/wav", "audio/mpeg"]);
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

  it("accepts missing padding and white space", () => {
    const o = options();
    playSpeechAudio({ audioBase64: " QUJD\nRA " }, o);
    expect(o.onEnd).not.toHaveBeenCalled();
    expect(FakeAudioContext.instances).toHaveLength(1);
  });

  it("does nothing at all for a signal cancelled beforehand", () => {
    const o = options();
    const controller = new AbortController();
    controller.abort();
    playSpeechAudio({ audioBase64: WAV }, { ...o, signal: controller.signal });
    expect(o.onEnd).not.toHaveBeenCalled();
    expect(o.onMouth).not.toHaveBeenCalled();
    expect(players).toHaveLength(0);
  });

  it("ends through playback failed when the player refuses to play", async () => {
    playImpl = () => Promise.reject(new DOMException("unsupported", "NotSupportedError"));
    const o = options();
    playSpeechAudio({ audioBase64: WAV }, o);
    await vi.advanceTimersByTimeAsync(FRAME_MS);
    expect(console.error).toHaveBeenCalledWith("[audio] playback failed", expect.anything());
    expect(o.onEnd).toHaveBeenCalledTimes(1);
    expect(o.onStart).not.toHaveBeenCalled();
    expect(lastContext().state).toBe("closed");
  });

  it("never starts after a cancellation that came before playback began", async () => {
    const o = options();
    const controller = new AbortController();
    playSpeechAudio({ audioBase64: WAV }, { ...o, signal: controller.signal });
    controller.abort();
    await vi.advanceTimersByTimeAsync(FRAME_MS * 3);
    expect(o.onEnd).toHaveBeenCalledTimes(1);
    expect(o.onStart).not.toHaveBeenCalled();
  });

  it("clamps the initial volume and counts anything not finite as full", () => {
    for (const volume of [0.25, 3, Number.NaN]) {
      playSpeechAudio({ audioBase64: WAV }, { ...options(), volume });
    }
    expect(FakeAudioContext.instances.map((c) => c.gains[0].gain.value)).toEqual([0.25, 1, 1]);
  });
});
