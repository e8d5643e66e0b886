// A manual send's spoken answer, played while its body is still arriving: respond reads the body
// with a stream reader, client/api/speechScanner.ts hands the audio's base64 text here piece by
// piece, and the PCM is played in pieces scheduled back to back. Anything this cannot stream it
// declines, and the whole answer plays as before; the body is still parsed whole at the end.
import { base64ToBytes } from "../../client/bridge/base64";
import type { SpeechTextSink } from "../../client/api/speechScanner";
import { clampUnit, createLipSyncController, type LipSyncController } from "../lipsync/lipSync";
import { readWavFrames, readWavHeader, type WavLayoutInfo } from "./pcmWav";
import {
  claimLatestPlayback,
  holdContext,
  letGoOfSource,
  releaseContext,
  releaseLatestPlayback,
  wantedVolume,
  type LatestPlaybackOptions,
} from "./speechPlayback";

/** Speech that plays while its answer is still arriving. */
export interface StreamedSpeech {
  /** Where the answer's reader hands the base64 text. */
  readonly sink: SpeechTextSink;
  /**
   * True once sound was scheduled: the playback is under way and the complete answer's audio
   * must not be played again. False when the stream was declined (not PCM WAV, or text that
   * could not be followed), in which case the complete answer is played the usual way.
   */
  readonly committed: boolean;
  /** Stops the sound, if any. */
  cancel(): void;
}

// The first piece plays as soon as this much sound has arrived; later pieces grow so that a long
// answer is a handful of buffers, and are sent off early whenever little is left queued.
const FIRST_PIECE_S = 0.08;
const LARGEST_PIECE_S = 2;
const LOW_WATER_S = 0.25;
// A header further in than this is not a speech file worth waiting for.
const HEADER_LIMIT = 64 * 1024;

/**
 * Starts a playback fed by the answer's base64 text as it arrives. Like playLatestAudio, it cuts
 * off whatever speech plays, but only once its own sound is ready: a declined stream leaves the
 * speech alone and calls none of the callbacks.
 */
export function playLatestAudioStream(options: LatestPlaybackOptions = {}): StreamedSpeech {
  let committed = false;
  let finished = false;
  let declined = false;
  let ended = false;

  let carry = "";
  let head: Uint8Array = new Uint8Array(0);
  let layout: WavLayoutInfo | null = null;
  // Sample bytes not yet in a buffer, and how many sample bytes the data chunk still holds.
  let pending: Uint8Array = new Uint8Array(0);
  let remaining = 0;
  let pieceSeconds = FIRST_PIECE_S;
  let pieces = 0;

  let controller: AbortController | null = null;
  let context: AudioContext | null = null;
  let input: GainNode | null = null;
  let lipSync: LipSyncController | null = null;
  let frame: number | null = null;
  const sources = new Set<AudioBufferSourceNode>();
  let nextStart = 0;

  const finish = () => {
    if (finished) return;
    finished = true;
    if (frame !== null) cancelAnimationFrame(frame);
    frame = null;
    controller?.signal.removeEventListener("abort", finish);
    lipSync?.stop();
    for (const source of sources) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // Never started or already over.
      }
      letGoOfSource(source);
    }
    sources.clear();
    input?.disconnect();
    if (context) releaseContext(context);
    if (controller) releaseLatestPlayback(controller);
    options.onMouth?.("closed");
    options.onEnd?.();
  };

  const decline = () => {
    declined = true;
    carry = "";
    head = new Uint8Array(0);
    pending = new Uint8Array(0);
  };

  const fail = (message: string, error: unknown) => {
    if (!committed) return decline();
    console.error(message, error);
    finish();
  };

  const tick = () => {
    frame = null;
    if (finished || !lipSync) return;
    lipSync.setGain(wantedVolume());
    options.onMouth?.(lipSync.processFrame());
    frame = requestAnimationFrame(tick);
  };

  const commit = (wav: WavLayoutInfo) => {
    const audio = holdContext();
    context = audio;
    controller = claimLatestPlayback();
    controller.signal.addEventListener("abort", finish, { once: true });
    committed = true;
    if (audio.state !== "running")
      void audio.resume().catch((error: unknown) => fail("[audio] playback failed", error));
    input = audio.createGain();
    lipSync = createLipSyncController(input, clampUnit(wantedVolume()));
    nextStart = audio.currentTime;
    options.onStart?.();
    frame = requestAnimationFrame(tick);
    remaining = wav.dataSize - (wav.dataSize % wav.blockAlign);
  };

  const schedule = (final: boolean) => {
    if (!layout || !context || !input || finished) return;
    const wav = layout;
    const usable = Math.min(pending.length, remaining);
    const frames = Math.floor(usable / wav.blockAlign);
    if (frames === 0) return;
    const seconds = frames / wav.sampleRate;
    const queued = nextStart - context.currentTime;
    // The first piece waits for enough sound to cover the next network chunk; later ones go
    // early when the queue runs low.
    if (!final && seconds < pieceSeconds && (pieces === 0 || queued >= LOW_WATER_S)) return;

    const buffer = context.createBuffer(wav.channelCount, frames, wav.sampleRate);
    const channels = Array.from({ length: wav.channelCount }, (_, c) => buffer.getChannelData(c));
    readWavFrames(pending, 0, wav, channels);
    const used = frames * wav.blockAlign;
    pending = pending.slice(used);
    remaining -= used;
    pieceSeconds = Math.min(LARGEST_PIECE_S, pieceSeconds * 2);
    pieces += 1;

    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(input);
    sources.add(source);
    source.onended = () => {
      sources.delete(source);
      letGoOfSource(source);
      if (ended && sources.size === 0) finish();
    };
    // Back to back with the piece before; after a gap in the data, from now.
    const at = Math.max(nextStart, context.currentTime);
    source.start(at);
    nextStart = at + seconds;
  };

  const append = (bytes: Uint8Array) => {
    if (layout) {
      pending = concat(pending, bytes);
      return;
    }
    head = concat(head, bytes);
    const found = readWavHeader(head);
    if (found === null || (found === "incomplete" && head.length > HEADER_LIMIT)) return decline();
    if (found === "incomplete") return;
    layout = found;
    pending = head.slice(found.dataOffset);
    head = new Uint8Array(0);
    commit(found);
  };

  const sink: SpeechTextSink = {
    push(base64) {
      if (declined || finished) return;
      const text = carry + base64;
      const whole = text.length - (text.length % 4);
      carry = text.slice(whole);
      if (whole === 0) return;
      let bytes: Uint8Array;
      try {
        bytes = base64ToBytes(text.slice(0, whole));
      } catch (error) {
        return fail("[audio] base64 decode failed", error);
      }
      try {
        append(bytes);
        schedule(false);
      } catch (error) {
        fail("[audio] playback failed", error);
      }
    },
    end() {
      if (declined || finished) return;
      if (carry !== "") {
        // Base64 whose final padding was left out.
        let bytes: Uint8Array;
        try {
          bytes = base64ToBytes(carry);
        } catch (error) {
          return fail("[audio] base64 decode failed", error);
        }
        carry = "";
        try {
          append(bytes);
        } catch (error) {
          return fail("[audio] playback failed", error);
        }
      }
      if (finished) return;
      if (!committed) return decline();
      ended = true;
      try {
        schedule(true);
      } catch (error) {
        return fail("[audio] playback failed", error);
      }
      if (sources.size === 0) finish();
    },
    abandon() {
      // Text that cannot be followed (or a body cut short): what has arrived plays out.
      if (committed) sink.end();
      else decline();
    },
  };

  return {
    sink,
    get committed() {
      return committed;
    },
    cancel() {
      if (committed) finish();
      else decline();
    },
  };
}

function concat(a: Uint8Array, b: Uint8Array): Uint8Array {
  if (a.length === 0) return b;
  const out = new Uint8Array(a.length + b.length);
  out.set(a);
  out.set(b, a.length);
  return out;
}
