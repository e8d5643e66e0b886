import { vi } from "vitest";
import { settingsStore } from "../../client/settings/settingsStore";
import { avatarSpeechStore } from "../speech/avatarSpeechState";
import { stopSpeech } from "../speech/speechPlayback";
import { installFakeWebAudio, removeFakeWebAudio } from "./fakeWebAudio";
import { resetAllStores } from "../../client/store/store";

/** Fake timers and Web Audio, a quiet avatar and full volume: what every speech test starts from. */
export function startSpeechTest(): void {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  installFakeWebAudio();
  settingsStore.setState({ isMuted: false, voiceVolume: 1 });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
}

export function endSpeechTest(): void {
  stopSpeech();
  resetAllStores();
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeWebAudio();
}

/** The callbacks the app hands a playback: the avatar's speech state. */
export function avatarCallbacks() {
  const s = avatarSpeechStore.getState();
  return { onStart: s.incTalking, onEnd: s.decTalking, onMouth: s.setMouth };
}
