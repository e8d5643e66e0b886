import { Lipsync } from "wawa-lipsync";

export type MouthShape = "a" | "o" | "u" | "closed";

// The analyser names fifteen visemes; the models only know four mouth shapes. Plosives that open
// the jaw read as "a", velars as "o", and every narrow vowel or consonant shares "u".
const VISEME_TO_MOUTH: Readonly<Record<string, MouthShape>> = {
  viseme_aa: "a",
  viseme_PP: "a",
  viseme_O: "o",
  viseme_kk: "o",
  viseme_U: "u",
  viseme_E: "u",
  viseme_I: "u",
  viseme_CH: "u",
  viseme_SS: "u",
  viseme_DD: "u",
  viseme_nn: "u",
  viseme_TH: "u",
  viseme_FF: "u",
  viseme_RR: "u",
  viseme_sil: "closed",
};

export function visemeToMouth(viseme: unknown): MouthShape {
  return typeof viseme === "string" && Object.hasOwn(VISEME_TO_MOUTH, viseme) ? VISEME_TO_MOUTH[viseme] : "closed";
}

/** A finite number clamped to [0, 1]; anything else counts as full level. */
export function clampUnit(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return 1;
  return Math.min(1, Math.max(0, value));
}

export interface LipSyncController {
  processFrame(): MouthShape;
  setGain(value: number): void;
  stop(): void;
}

// The analyser keeps its processing graph private; the gain stage has to sit between its
// frequency analysis and the output, so we reach the two nodes it creates.
interface LipsyncInternals {
  audioContext: AudioContext;
  analyser: AnalyserNode;
}

/**
 * Routes the player's sound through the viseme analyser and then a gain stage, so the analysis
 * always sees the sound at full level and the mouth keeps moving when the user mutes the voice.
 */
export function createLipSyncController(player: HTMLMediaElement, initialGain = 1): LipSyncController {
  const lipsync = new Lipsync();
  lipsync.connectAudio(player);
  const { audioContext, analyser } = lipsync as unknown as LipsyncInternals;
  const gain = audioContext.createGain();
  gain.gain.value = clampUnit(initialGain);
  analyser.disconnect();
  analyser.connect(gain);
  gain.connect(audioContext.destination);
  let stopped = false;

  return {
    processFrame() {
      if (stopped) return "closed";
      lipsync.processAudio();
      return visemeToMouth(lipsync.viseme);
    },
    setGain(value) {
      gain.gain.value = clampUnit(value);
    },
    stop() {
      if (stopped) return;
      stopped = true;
      try {
        // A context that is already closed, or refuses to close, holds nothing more we could free.
        void audioContext.close().catch(() => undefined);
      } catch {
        // Same as above for platforms that throw synchronously.
      }
    },
  };
}
