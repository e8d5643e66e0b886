// The microphone through the echo canceller. The canceller runs in the speech context, the one
// every answer plays through, with the microphone on its first input and the speech output on its
// second: the reference is what was played, sample for sample, on the same clock, and only the
// way out through the speakers and back in through the microphone is left for it to find. While
// it listens, it keeps the speech context running (as the Silero detector kept its own).
import { holdContext, releaseContext } from "../speech/speechPlayback";
import type { EchoCancellerState } from "./echoCanceller";
import type { EchoProcessorMessage, EchoProcessorOptions } from "./echoMessages";
import workletUrl from "./echoWorklet.ts?worker&url";
import { speechOutput } from "./speechOutput";

export const ECHO_ASSETS = Object.freeze({
  wasm: "/echo/echo_canceller.wasm",
  processor: "selka-echo-canceller",
});

// The processor posts "ready" once its module is instantiated; a scope that cannot run it says
// nothing at all.
const READY_TIMEOUT_MS = 5000;

/** What the voice controller asks of the canceller; the last capture's values live on. */
export const echoStatus: {
  /** Cancellers running now. */
  running: number;
  /** The running canceller takes the echo far enough down for the detectors. */
  converged: boolean;
  /** The delay the last canceller found, in ms; the next one starts from it. */
  delayMs: number | null;
  /** The canceller's own hold-back before a sample reaches a detector, in ms. */
  latencyMs: number | null;
  last: EchoCancellerState | null;
} = { running: 0, converged: false, delayMs: null, latencyMs: null, last: null };

/** True while the echo canceller removes the app's own voice from the microphone. */
export function echoCancelled(): boolean {
  return echoStatus.running > 0 && echoStatus.converged;
}

let wasmBytes: Promise<ArrayBuffer> | null = null;
const workletsAdded = new WeakMap<AudioContext, Promise<void>>();

function loadWasm(): Promise<ArrayBuffer> {
  // A failed load is not kept, so that the next capture tries again.
  wasmBytes ??= fetch(new URL(ECHO_ASSETS.wasm.slice(1), document.baseURI).href)
    .then((response) => {
      if (!response.ok) throw new Error(`echo canceller not available: ${response.status}`);
      return response.arrayBuffer();
    })
    .catch((error: unknown) => {
      wasmBytes = null;
      throw error;
    });
  return wasmBytes;
}

function addWorklet(context: AudioContext): Promise<void> {
  let added = workletsAdded.get(context);
  if (!added) {
    added = context.audioWorklet.addModule(new URL(workletUrl, document.baseURI).href);
    added.catch(() => workletsAdded.delete(context));
    workletsAdded.set(context, added);
  }
  return added;
}

export interface EchoCancelledMicrophone {
  stop(): void;
}

/**
 * Feeds `stream` (the microphone, opened by the caller, who also stops it) through the canceller
 * and hands its cleaned 16 kHz signal to `onFrame` in frames of `frameSamples`. Fails when the
 * canceller cannot run here; the caller then listens to the microphone as it is.
 */
export async function openEchoCancelledFrames(
  stream: MediaStream,
  frameSamples: number,
  onFrame: (frame: Float32Array) => void,
): Promise<EchoCancelledMicrophone> {
  const context = holdContext();
  let node: AudioWorkletNode | null = null;
  try {
    if (context.state !== "running") await context.resume();
    const [wasm] = await Promise.all([loadWasm(), addWorklet(context)]);
    const options: EchoProcessorOptions = { wasm: wasm.slice(0), frameSamples, delayMs: echoStatus.delayMs };
    const made = new AudioWorkletNode(context, ECHO_ASSETS.processor, {
      numberOfInputs: 2,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      channelCount: 1,
      channelCountMode: "explicit",
      processorOptions: options,
    });
    node = made;
    const ready = new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("echo canceller did not start")), READY_TIMEOUT_MS);
      made.onprocessorerror = () => {
        clearTimeout(timer);
        reject(new Error("echo canceller failed on the audio thread"));
      };
      made.port.onmessage = (event: MessageEvent<EchoProcessorMessage>) => {
        if (event.data.type !== "ready") return;
        clearTimeout(timer);
        echoStatus.latencyMs = event.data.latencyMs;
        resolve();
      };
    });
    const source = context.createMediaStreamSource(stream);
    source.connect(made, 0, 0);
    const output = speechOutput(context);
    output.connect(made, 0, 1);
    // Connected to the output so that the graph pulls it; it writes silence.
    made.connect(context.destination);
    await ready;

    echoStatus.running += 1;
    echoStatus.converged = false;
    let stopped = false;
    made.port.onmessage = (event: MessageEvent<EchoProcessorMessage>) => {
      if (stopped) return;
      const message = event.data;
      if (message.type === "frame") onFrame(message.samples);
      else if (message.type === "status") noteStatus(message.status);
    };
    made.onprocessorerror = () => {
      if (stopped) return;
      console.error("[voice] echo canceller stopped on the audio thread");
      echoStatus.converged = false;
    };
    return {
      stop() {
        if (stopped) return;
        stopped = true;
        made.port.onmessage = null;
        made.port.postMessage("stop");
        source.disconnect();
        output.disconnect(made);
        made.disconnect();
        echoStatus.running = Math.max(0, echoStatus.running - 1);
        echoStatus.converged = false;
        releaseContext(context);
      },
    };
  } catch (error) {
    node?.port.postMessage("stop");
    node?.disconnect();
    releaseContext(context);
    throw error;
  }
}

function noteStatus(status: EchoCancellerState): void {
  const was = echoStatus.last;
  echoStatus.last = status;
  if (status.estimates > 0) echoStatus.delayMs = status.delayMs;
  if (status.converged && !echoStatus.converged)
    console.info(`[voice] echo canceller converged (delay ${Math.round(status.delayMs)} ms)`);
  else if (was && status.relearns > was.relearns)
    console.info("[voice] echo canceller lost the echo path; holding the detectors until it has learnt it again");
  else if (was && status.estimates > was.estimates && status.delayMs !== was.delayMs)
    console.info(`[voice] echo delay ${Math.round(status.delayMs)} ms`);
  echoStatus.converged = status.converged;
}

/** Forgets what earlier captures learnt; for tests. */
export function resetEchoStatus(): void {
  Object.assign(echoStatus, { running: 0, converged: false, delayMs: null, latencyMs: null, last: null });
  wasmBytes = null;
}
