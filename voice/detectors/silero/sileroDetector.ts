import { encodeWav } from "../../transcription/wav";
import { rms, type CaptureCallbacks, type StopCapture } from "../captureCallbacks";
import { SILERO, SileroFrameAlgorithm } from "./sileroFrames";

/** The model's recurrent state travels with the caller so that a reset cannot race a run. */
export interface SileroModel {
  initialState(): unknown;
  run(frame: Float32Array, state: unknown): Promise<{ probability: number; state: unknown }>;
  release(): void;
}

/** The microphone with the frame cutter: 16 kHz mono frames of 512 samples. */
export interface FrameSource {
  stop(): void;
}

export interface SileroPlatform {
  loadModel(): Promise<SileroModel>;
  /**
   * Opens the microphone anew and delivers frames until stopped; `onEnded` when the microphone
   * goes away on its own (unplugged, taken by the system).
   */
  openFrames(onFrame: (frame: Float32Array) => void, onEnded: () => void): Promise<FrameSource>;
  /** Releases what the platform shares between starts (the processing context). */
  release?(): void;
}

/**
 * The Silero detector over a model and a frame source. Frames are run through the model one at a
 * time in arrival order; the 30 s cap pauses and restarts the microphone so that one utterance
 * never grows without bound.
 */
export async function startSileroWith(platform: SileroPlatform, callbacks: CaptureCallbacks): Promise<StopCapture> {
  const model = await platform.loadModel();

  let stopped = false;
  let streaming = false;
  let preRoll: Float32Array[] = [];
  let capTimer: ReturnType<typeof setTimeout> | null = null;
  let source: FrameSource | null = null;
  // Frames queued or running under an older generation belong to a paused microphone.
  let generation = 0;
  let state = model.initialState();
  let chain: Promise<void> = Promise.resolve();

  const cancelCap = () => {
    if (capTimer !== null) clearTimeout(capTimer);
    capTimer = null;
  };

  const algorithm = new SileroFrameAlgorithm({
    speechStart() {
      callbacks.onStateChange?.("speaking");
      streaming = true;
      // The frame that started the speech is the last pre-roll frame: its frame event came first.
      for (const frame of preRoll) callbacks.onSpeechAudio?.(frame);
      preRoll = [];
      cancelCap();
      capTimer = setTimeout(() => void onCap(), SILERO.utteranceCapMs);
    },
    realStart() {
      callbacks.onSpeechRealStart?.();
    },
    misfire() {
      cancelCap();
      streaming = false;
      callbacks.onSegmentAborted?.();
      callbacks.onStateChange?.("listening");
    },
    segmentEnd(frames) {
      cancelCap();
      streaming = false;
      callbacks.onStateChange?.("listening");
      callbacks.onSegment(encodeWav(frames, SILERO.sampleRate));
    },
  });

  const onFrameEvent = (frame: Float32Array, p: number) => {
    if (callbacks.onSpeechAudio) {
      if (streaming) callbacks.onSpeechAudio(frame);
      else {
        preRoll.push(frame);
        if (preRoll.length > SILERO.streamingPreRollFrames) preRoll.shift();
      }
    }
    callbacks.onLevel?.(rms(frame), p);
  };

  const process = async (frame: Float32Array, frameGeneration: number) => {
    if (frameGeneration !== generation) return;
    const result = await model.run(frame, state);
    if (frameGeneration !== generation) return;
    state = result.state;
    onFrameEvent(frame, result.probability);
    algorithm.push(frame, result.probability);
  };

  const onFrame = (frame: Float32Array) => {
    const frameGeneration = generation;
    chain = chain
      .then(() => process(frame, frameGeneration))
      .catch((error) => {
        console.error("[voice] VAD frame failed", error);
      });
  };

  const open = async () => {
    source = await platform.openFrames(onFrame, onEnded);
  };

  const pause = () => {
    generation += 1;
    source?.stop();
    source = null;
    algorithm.flush();
    preRoll = [];
    streaming = false;
    state = model.initialState();
  };

  const shutDown = () => {
    stopped = true;
    cancelCap();
    pause();
    model.release();
    platform.release?.();
  };

  // Without a microphone the detector would go on "listening" to nothing: it lets go of the
  // model and says so.
  const fail = (error: unknown) => {
    if (stopped) return;
    shutDown();
    if (callbacks.onFailure) callbacks.onFailure(error);
    else console.error("[voice] microphone lost", error);
  };

  function onEnded() {
    fail(new Error("the microphone stopped: its track ended"));
  }

  async function onCap() {
    capTimer = null;
    if (stopped) return;
    pause();
    try {
      const reopened = await platform.openFrames(onFrame, onEnded);
      if (stopped) reopened.stop();
      else source = reopened;
    } catch (error) {
      fail(error);
    }
  }

  try {
    await open();
  } catch (error) {
    model.release();
    platform.release?.();
    throw error;
  }
  callbacks.onStateChange?.("listening");

  return () => {
    if (!stopped) shutDown();
  };
}
