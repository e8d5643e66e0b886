import { base64ToBytes } from "../../client/bridge/base64";
import { settingsStore } from "../../client/settings/settingsStore";
import { clampUnit, createLipSyncController, type LipSyncController, type MouthShape } from "../lipsync/lipSync";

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

// The playback that playLatestAudio started last; a newer one always cuts it off.
let currentPlayback: AbortController | null = null;

function wantedVolume(): number {
  const { isMuted, voiceVolume } = settingsStore.getState();
  return isMuted ? 0 : voiceVolume;
}

/** Plays one answer's speech, cutting off whatever speech is playing. Never waits, never throws. */
export function playLatestAudio(speech: SpeechAudio, options: LatestPlaybackOptions = {}): void {
  // Aborting runs the old playback's finish synchronously, so its onEnd has settled the avatar's
  // speech state before anything of the new playback happens.
  currentPlayback?.abort();
  const controller = new AbortController();
  currentPlayback = controller;
  playSpeechAudio(speech, {
    volume: wantedVolume(),
    getVolume: wantedVolume,
    onStart: options.onStart,
    onMouth: options.onMouth,
    signal: controller.signal,
    onEnd: () => {
      if (currentPlayback === controller) currentPlayback = null;
      options.onEnd?.();
    },
  });
}

/** Cuts off the speech that is playing, if any. */
export function stopSpeech(): void {
  currentPlayback?.abort();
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
  let url: string | null = null;
  let player: HTMLAudioElement | null = null;
  let lipSync: LipSyncController | null = null;
  let frame: number | null = null;
  let finished = false;

  const finish = () => {
    if (finished) return;
    finished = true;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    signal.removeEventListener("abort", onAbort);
    if (player) {
      player.removeEventListener("play", onPlay);
      player.removeEventListener("ended", finish);
      player.removeEventListener("error", finish);
      player.removeEventListener("abort", finish);
    }
    lipSync?.stop();
    if (player) {
      player.pause();
      player.removeAttribute("src");
      // Loading an element without a source makes the platform let go of the media it buffered.
      player.load();
    }
    if (url !== null) URL.revokeObjectURL(url);
    onMouth?.("closed");
    onEnd?.();
  };

  const tick = () => {
    frame = null;
    if (finished || !lipSync) return;
    lipSync.setGain(options.getVolume ? options.getVolume() : 1);
    onMouth?.(lipSync.processFrame());
    frame = requestAnimationFrame(tick);
  };

  const onPlay = () => {
    if (finished) return;
    onStart?.();
    frame = requestAnimationFrame(tick);
  };

  const onAbort = () => {
    player?.pause();
    finish();
  };

  try {
    url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mimeType }));
    player = new Audio();
    player.src = url;
    lipSync = createLipSyncController(player, clampUnit(options.volume));
  } catch (error) {
    // Without a player or an audio graph there is nothing to hear; end like any failed start.
    console.error("[audio] playback failed", error);
    finish();
    return;
  }

  player.addEventListener("play", onPlay, { once: true });
  player.addEventListener("ended", finish, { once: true });
  player.addEventListener("error", finish, { once: true });
  player.addEventListener("abort", finish, { once: true });
  signal.addEventListener("abort", onAbort, { once: true });

  let started: Promise<void> | undefined;
  try {
    started = player.play();
  } catch (error) {
    console.error("[audio] playback failed", error);
    finish();
    return;
  }
  started?.catch((error: unknown) => {
    if (finished) return;
    console.error("[audio] playback failed", error);
    finish();
  });
}
