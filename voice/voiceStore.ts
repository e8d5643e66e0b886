import { useStore } from "zustand";
import { useSettingsStore } from "../client/settings/settingsStore";
import { defineStore } from "../client/store/store";

export type CaptureState = "listening" | "speaking";
export type VoiceStatus = "off" | "listening" | "speaking" | "transcribing" | "error";

export interface VoiceState {
  captureState: CaptureState;
  /**
   * The utterance under way began while the avatar was audible and has not been taken as the
   * user's yet: it may be the avatar's own voice, so the status does not show it as speaking.
   */
  echoSuspected: boolean;
  /** Finished utterances whose transcription has not completed. */
  transcribingCount: number;
  /** The last start of capture failed. */
  failed: boolean;
  /** The latest frame level, written at most every 100 ms; 0 while capture is stopped. */
  level: number;
}

const initialValues: VoiceState = {
  captureState: "listening",
  echoSuspected: false,
  transcribingCount: 0,
  failed: false,
  level: 0,
};

export const voiceStore = defineStore<VoiceState>(() => ({ ...initialValues }));

export function voiceStatus(micEnabled: boolean, state: VoiceState): VoiceStatus {
  if (!micEnabled) return "off";
  if (state.failed) return "error";
  if (state.captureState === "speaking" && !state.echoSuspected) return "speaking";
  if (state.transcribingCount > 0) return "transcribing";
  return "listening";
}

export function useVoiceStore<T>(selector: (state: VoiceState) => T): T {
  return useStore(voiceStore, selector);
}

/** The status the voice toggle shows, from the microphone preference and the voice store. */
export function useVoiceStatus(): VoiceStatus {
  const micEnabled = useSettingsStore((s) => s.micEnabled);
  const state = useVoiceStore((s) => s);
  return voiceStatus(micEnabled, state);
}
