import { Lipsync } from "wawa-lipsync";
import { defineStore } from "../../client/store/store";
import { speechOutput } from "./speechOutput";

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

const FFT_SIZE = 2048;

// The analyser keeps its state private. Each controller needs its own analysis node and history,
// so we reach the fields the library's classifier reads.
interface LipsyncInternals {
  audioContext: AudioContext;
  analyser: AnalyserNode;
  dataArray: Uint8Array;
  history: unknown[];
  features: unknown;
  state: string;
  viseme: string;
  visemeStartTime: number;
  sampleRate: number;
  binWidth: number;
}

// The library makes an audio context in its constructor. In WebKitGTK that builds a GStreamer
// output pipeline on the main thread, which stalled every playback, so the library is
// constructed once and its context becomes the one all speech plays through.
// A reset (between tests) closes the context.
const lipSyncStore = defineStore<{ shared: Lipsync | null }>(
  () => ({ shared: null }),
  ({ shared }) => {
    if (shared) void (shared as unknown as LipsyncInternals).audioContext.close().catch(() => undefined);
  },
);

function sharedLipsync(): Lipsync {
  let { shared } = lipSyncStore.getState();
  if (shared && (shared as unknown as LipsyncInternals).audioContext.state === "closed") shared = null;
  if (!shared) {
    shared = new Lipsync({ fftSize: FFT_SIZE, historySize: 10 });
    lipSyncStore.setState({ shared });
    // Made with the context, so that the echo canceller can listen to it before anything plays.
    speechOutput((shared as unknown as LipsyncInternals).audioContext);
  }
  return shared;
}

/**
 * The audio context that speech plays through, made on first use and kept for the life of the
 * page. Callers resume it when they need sound and may suspend it while nothing plays.
 */
export function lipSyncAudioContext(): AudioContext {
  return (sharedLipsync() as unknown as LipsyncInternals).audioContext;
}

/**
 * Feeds a source node of the shared context to the lip-sync analysis and, through a gain stage of
 * its own, to the speech output (which the echo canceller hears too), so the analysis always sees the sound at full level and the mouth keeps
 * moving when the user mutes the voice. The analysis node is the library's own, one for the life
 * of the context: WebKit gives every analyser a fixed input buffer of a quarter of a megabyte, and
 * a node per playback held it until the collector and then the audio thread got round to deleting
 * the node (100 playbacks left about 40 MiB behind). Playbacks never overlap, so one serves them
 * all; only the source's connections and the gain stage belong to the controller, and they are let
 * go when it stops. The analyser feeds nothing: the engine pulls such a node by itself.
 */
export function createLipSyncController(source: AudioNode, initialGain = 1): LipSyncController {
  const library = sharedLipsync() as unknown as LipsyncInternals;
  const analyser = library.analyser;
  const gain = library.audioContext.createGain();
  gain.gain.value = clampUnit(initialGain);
  source.connect(analyser);
  source.connect(gain);
  gain.connect(speechOutput(library.audioContext));

  // A classifier of its own on top of the shared instance: the methods and band table come from
  // the library, the history from this playback. Fresh history per playback means silence at its
  // start reads as silence.
  const state: Partial<LipsyncInternals> = {
    analyser,
    dataArray: new Uint8Array(analyser.frequencyBinCount),
    history: [],
    features: null,
    state: "silence",
    viseme: "viseme_sil",
    visemeStartTime: performance.now(),
    sampleRate: library.audioContext.sampleRate,
    binWidth: library.audioContext.sampleRate / FFT_SIZE,
  };
  const lipsync = Object.assign(Object.create(library) as Lipsync, state);
  let stopped = false;

  const letGo = (disconnect: () => void) => {
    try {
      disconnect();
    } catch {
      // A connection that is already gone holds nothing more we could free.
    }
  };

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
      letGo(() => source.disconnect(analyser));
      letGo(() => source.disconnect(gain));
      letGo(() => gain.disconnect());
    },
  };
}
