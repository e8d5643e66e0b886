import { encodeWav } from "../transcription/wav";
import { noteEchoCancellerUnavailable, openEchoCancelledFrames } from "../echo/echoCapture";
import { MICROPHONE_CONSTRAINTS, rms, type CaptureCallbacks, type StopCapture } from "./captureCallbacks";

export const ENERGY = Object.freeze({
  sampleRate: 16000,
  frameSamples: 2048,
  initialFloor: 0.005,
  startMinimum: 0.012,
  startFactor: 2.5,
  loudMinimum: 0.008,
  loudFactor: 1.8,
  /** ceil(800 ms of frames) */
  preRollFrames: Math.ceil((800 * 16000) / (2048 * 1000)),
  endQuietFrames: 6,
  /** ceil(30 s of frames), pre-roll included */
  capFrames: Math.ceil((30 * 16000) / 2048),
  minLoudFrames: 3,
});

/**
 * The energy detector's per-frame decisions: an adaptive noise floor outside speech, a start
 * threshold above it, and an end after six quiet frames. Kept apart from WebAudio so it can be
 * driven by synthetic frames.
 */
export class EnergyFrameAlgorithm {
  floor: number = ENERGY.initialFloor;
  inSpeech = false;
  private quiet = 0;
  private loud = 0;
  private preRoll: Float32Array[] = [];
  private utterance: Float32Array[] = [];

  constructor(
    private readonly callbacks: CaptureCallbacks,
    private readonly sampleRate: number = ENERGY.sampleRate,
  ) {}

  push(samples: Float32Array): void {
    const frame = new Float32Array(samples);
    const level = rms(frame);
    this.callbacks.onLevel?.(level, 0);

    if (!this.inSpeech) {
      // The frame itself moves the floor before it is tested against it.
      this.floor = this.floor * 0.95 + level * 0.05;
      this.preRoll.push(frame);
      if (this.preRoll.length > ENERGY.preRollFrames) this.preRoll.shift();
      if (level >= Math.max(ENERGY.startMinimum, this.floor * ENERGY.startFactor)) {
        this.inSpeech = true;
        this.loud = 1;
        this.quiet = 0;
        this.utterance = this.preRoll;
        this.preRoll = [];
        this.callbacks.onStateChange?.("speaking");
        for (const f of this.utterance) this.callbacks.onSpeechAudio?.(f);
      }
      return;
    }

    this.utterance.push(frame);
    this.callbacks.onSpeechAudio?.(frame);
    if (level >= Math.max(ENERGY.loudMinimum, this.floor * ENERGY.loudFactor)) {
      this.loud += 1;
      this.quiet = 0;
      if (this.loud === ENERGY.minLoudFrames) this.callbacks.onSpeechRealStart?.();
    } else {
      this.quiet += 1;
    }
    if (this.quiet >= ENERGY.endQuietFrames || this.utterance.length >= ENERGY.capFrames) this.end();
  }

  private end(): void {
    const frames = this.utterance;
    const loud = this.loud;
    this.utterance = [];
    this.preRoll = [];
    this.inSpeech = false;
    this.loud = 0;
    this.quiet = 0;
    this.callbacks.onStateChange?.("listening");
    if (loud < ENERGY.minLoudFrames) this.callbacks.onSegmentAborted?.();
    else this.callbacks.onSegment(encodeWav(frames, this.sampleRate));
  }
}

/**
 * The program's own detector: no model, 128 ms frames at 16 kHz, from the echo canceller or,
 * where that cannot run, from a 16 kHz context of its own.
 */
export async function startEnergyVoiceCapture(callbacks: CaptureCallbacks): Promise<StopCapture> {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: MICROPHONE_CONSTRAINTS });
  try {
    const algorithm = new EnergyFrameAlgorithm(callbacks);
    let stopped = false;
    const cleaned = await openEchoCancelledFrames(stream, ENERGY.frameSamples, (frame) => {
      if (!stopped) algorithm.push(frame);
    });
    callbacks.onStateChange?.("listening");
    return () => {
      stopped = true;
      cleaned.stop();
      stream.getTracks().forEach((track) => track.stop());
    };
  } catch (error) {
    noteEchoCancellerUnavailable(error);
  }
  let context: AudioContext;
  try {
    context = new AudioContext({ sampleRate: ENERGY.sampleRate });
  } catch (error) {
    stream.getTracks().forEach((track) => track.stop());
    throw error;
  }
  const source = context.createMediaStreamSource(stream);
  // A script processor is the one frame handler that runs on the UI thread with a fixed frame size.
  const processor = context.createScriptProcessor(ENERGY.frameSamples, 1, 1);
  const algorithm = new EnergyFrameAlgorithm(callbacks, context.sampleRate);
  processor.onaudioprocess = (event) => algorithm.push(event.inputBuffer.getChannelData(0));
  source.connect(processor);
  // Processors only run when connected to the output; this one writes nothing, so it stays silent.
  processor.connect(context.destination);

  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    processor.onaudioprocess = null;
    processor.disconnect();
    source.disconnect();
    for (const track of stream.getTracks()) {
      track.removeEventListener("ended", onEnded);
      track.stop();
    }
    void context.close().catch(() => undefined);
  };
  // A microphone unplugged or taken away ends its track: without it the detector would go on
  // "listening" to nothing.
  function onEnded() {
    if (stopped) return;
    stop();
    callbacks.onFailure?.(new Error("the microphone stopped: its track ended"));
  }
  for (const track of stream.getTracks()) track.addEventListener("ended", onEnded);
  callbacks.onStateChange?.("listening");
  return stop;
}
