import { base64ToBytes } from "../../client/bridge/base64";
import { settingsStore } from "../../client/settings/settingsStore";
import { abortSlot, defineStore } from "../../client/store/store";
import {
  clampUnit,
  createLipSyncController,
  lipSyncAudioContext,
  type LipSyncController,
  type MouthShape,
} from "../lipsync/lipSync";
import { readPcmWav } from "./pcmWav";

/** The synthesised speech of one backend answer. */
export interface SpeechAudio {
  audioBase64: string;
  audioMimeType?: string | null;
  text?: string | null;
}

export interface PlaybackOptions {
  volume?: number;
  getVolume?: () => number;
  onStart?: () => void;
  onEnd?: () => void;
  onMouth?: (mouth: MouthShape) => void;
  signal: AbortSignal;
}

export type LatestPlaybackOptions = Pick<PlaybackOptions, "onStart" | "onEnd" | "onMouth">;

// The speech context lives as long as the page: starting WebKitGTK's GStreamer output for a new
// context took longer than everything else between an answer and its first sound. A running
// context renders silence on the audio thread, though, so it is suspended once nothing has
// needed it for a while and resumed by the next send or playback.
const SUSPEND_AFTER_MS = 10_000;

interface SpeechOutputState {
  /** The playback that playLatestAudio started last; a newer one always cuts it off. */
  latestPlayback: AbortController | null;
  /** Playbacks holding the speech context. */
  contextUsers: number;
  suspendTimer: ReturnType<typeof setTimeout> | null;
}

const speechOutputStore = defineStore<SpeechOutputState>(
  () => ({ latestPlayback: null, contextUsers: 0, suspendTimer: null }),
  (state) => {
    if (state.suspendTimer !== null) clearTimeout(state.suspendTimer);
  },
);

const latestPlayback = abortSlot(speechOutputStore, "latestPlayback");

function suspendWhenIdle(context: AudioContext): void {
  const { suspendTimer, contextUsers } = speechOutputStore.getState();
  if (suspendTimer !== null) clearTimeout(suspendTimer);
  speechOutputStore.setState({ suspendTimer: null });
  if (contextUsers > 0) return;
  const timer = setTimeout(() => {
    speechOutputStore.setState({ suspendTimer: null });
    if (speechOutputStore.getState().contextUsers === 0 && context.state === "running") {
      void context.suspend().catch(() => undefined);
    }
  }, SUSPEND_AFTER_MS);
  speechOutputStore.setState({ suspendTimer: timer });
}

/** Takes the speech context for one playback; release it when the playback ends. */
export function holdContext(): AudioContext {
  const context = lipSyncAudioContext();
  speechOutputStore.setState((state) => ({ contextUsers: state.contextUsers + 1 }));
  suspendWhenIdle(context);
  return context;
}

export function releaseContext(context: AudioContext): void {
  speechOutputStore.setState((state) => ({ contextUsers: Math.max(0, state.contextUsers - 1) }));
  suspendWhenIdle(context);
}

/**
 * Gets the speech output running while a request that asked for speech is under way, so its
 * answer does not wait for the platform's audio output to start. Never throws.
 */
export function prepareSpeechOutput(): void {
  try {
    const context = lipSyncAudioContext();
    if (context.state !== "running") void context.resume().catch(() => undefined);
    suspendWhenIdle(context);
  } catch {
    // Without an audio context the playback itself reports the failure.
  }
}

const WAV_TYPE = /^audio\/(x-)?(wav|wave|vnd\.wave)\b/i;

/**
 * PCM WAV, which the backend sends, is read straight into an audio buffer's own channels, at
 * once; null for anything else, which goes to the platform's decoder, whose GStreamer pipeline
 * takes tens of milliseconds to start.
 */
function readSpeechNow(context: AudioContext, bytes: Uint8Array, mimeType: string): AudioBuffer | null {
  if (!WAV_TYPE.test(mimeType)) return null;
  let buffer: AudioBuffer | null = null;
  const pcm = readPcmWav(bytes, (channelCount, frames, sampleRate) => {
    const made = context.createBuffer(channelCount, frames, sampleRate);
    buffer = made;
    return Array.from({ length: channelCount }, (_, channel) => made.getChannelData(channel));
  });
  return pcm ? buffer : null;
}

/** The voice level the settings ask for: 0 while muted. */
export function wantedVolume(): number {
  const { isMuted, voiceVolume } = settingsStore.getState();
  return isMuted ? 0 : voiceVolume;
}

/** Plays one answer's speech, cutting off whatever speech is playing. Never waits, never throws. */
export function playLatestAudio(speech: SpeechAudio, options: LatestPlaybackOptions = {}): void {
  const controller = claimLatestPlayback();
  playSpeechAudio(speech, {
    volume: wantedVolume(),
    getVolume: wantedVolume,
    onStart: options.onStart,
    onMouth: options.onMouth,
    signal: controller.signal,
    onEnd: () => {
      releaseLatestPlayback(controller);
      options.onEnd?.();
    },
  });
}

/** Cuts off the playback that holds the latest slot and gives the slot to a new one. */
export function claimLatestPlayback(): AbortController {
  // Aborting runs the old playback's finish synchronously, so its onEnd has settled the avatar's
  // speech state before anything of the new playback happens.
  return latestPlayback.claim();
}

export function releaseLatestPlayback(controller: AbortController): void {
  latestPlayback.release(controller);
}

/**
 * Disconnects a finished source and drops its samples: the node lives on until the audio thread
 * deletes it, which waits for a collection and for the context to render again.
 */
export function letGoOfSource(source: AudioBufferSourceNode): void {
  source.disconnect();
  try {
    source.buffer = null;
  } catch {
    // An engine that refuses lets the buffer go with the node.
  }
}

/** Cuts off the speech that is playing, if any. */
export function stopSpeech(): void {
  speechOutputStore.getState().latestPlayback?.abort();
}

/**
 * Performs one playback. onEnd fires exactly once unless the signal was already cancelled on
 * entry; onStart fires at most once and never after onEnd.
 */
export function playSpeechAudio(speech: SpeechAudio, options: PlaybackOptions): void {
  const { signal, onStart, onEnd, onMouth } = options;
  if (signal.aborted) return;

  let bytes: Uint8Array;
  try {
    bytes = base64ToBytes(speech.audioBase64);
  } catch (error) {
    console.error("[audio] base64 decode failed", error);
    onMouth?.("closed");
    onEnd?.();
    return;
  }

  const mimeType = speech.audioMimeType || "audio/wav";
  let context: AudioContext | null = null;
  let source: AudioBufferSourceNode | null = null;
  let lipSync: LipSyncController | null = null;
  let frame: number | null = null;
  let finished = false;

  const finish = () => {
    if (finished) return;
    finished = true;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    signal.removeEventListener("abort", finish);
    lipSync?.stop();
    if (source) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // Never started, or already over: nothing is sounding.
      }
      letGoOfSource(source);
      source = null;
    }
    if (context) releaseContext(context);
    onMouth?.("closed");
    onEnd?.();
  };

  const fail = (error: unknown) => {
    if (finished) return;
    console.error("[audio] playback failed", error);
    finish();
  };

  const tick = () => {
    frame = null;
    if (finished || !lipSync) return;
    lipSync.setGain(options.getVolume ? options.getVolume() : 1);
    onMouth?.(lipSync.processFrame());
    frame = requestAnimationFrame(tick);
  };

  // Cancelling stops the sound at once, also while the data is still being decoded.
  signal.addEventListener("abort", finish, { once: true });
  let audio: AudioContext;
  try {
    audio = context = holdContext();
  } catch (error) {
    fail(error);
    return;
  }
  const start = (buffer: AudioBuffer) => {
    if (finished) return;
    source = audio.createBufferSource();
    source.buffer = buffer;
    lipSync = createLipSyncController(source, clampUnit(options.volume));
    source.onended = finish;
    source.start();
    onStart?.();
    frame = requestAnimationFrame(tick);
  };

  let buffer: AudioBuffer | null;
  try {
    buffer = readSpeechNow(audio, bytes, mimeType);
  } catch (error) {
    fail(error);
    return;
  }
  // The usual case, PCM into a running context, starts before this returns: a promise would let
  // the rendering of the answer's text go first.
  if (buffer && audio.state === "running") {
    try {
      start(buffer);
    } catch (error) {
      fail(error);
    }
    return;
  }
  // Otherwise resuming runs while the data is decoded; the sound starts once both are done.
  const running = audio.state === "running" ? Promise.resolve() : audio.resume();
  const decoding = buffer ?? audio.decodeAudioData(bytes.buffer as ArrayBuffer);
  Promise.all([decoding, running])
    .then(([decoded]) => start(decoded))
    .catch(fail);
}
