// The microphone through the echo canceller. The canceller runs in the speech context, the one
// every answer plays through, with the microphone on its first input and the speech output on its
// second: the reference is what was played, sample for sample, on the same clock, and only the
// way out through the speakers and back in through the microphone is left for it to find. While
// it listens, it keeps the speech context running (as the Silero detector kept its own).
import { defineStore } from "../../client/store/store";
import { holdContext, releaseContext } from "../speech/speechPlayback";
import type { EchoCancellerState } from "./echoCanceller";
import type { EchoProcessorMessage, EchoProcessorOptions } from "./echoMessages";
import workletUrl from "./echoWorklet.ts?worker&url";
import { speechOutput } from "../lipsync/speechOutput";

export const ECHO_ASSETS = Object.freeze({
  wasm: "/echo/echo_canceller.wasm",
  processor: "selka-echo-canceller",
});

// The processor posts "ready" once its module is instantiated; a scope that cannot run it says
// nothing at all.
const READY_TIMEOUT_MS = 5000;

export interface EchoState {
  /** Cancellers running now. */
  running: number;
  /** The running canceller takes the echo far enough down for the detectors. */
  converged: boolean;
  /** The delay the last canceller found, in ms; the next one starts from it. */
  delayMs: number | null;
  /** The canceller's own hold-back before a sample reaches a detector, in ms. */
  latencyMs: number | null;
  last: EchoCancellerState | null;
  /** The module's bytes, fetched once; a failed fetch is not kept, so the next capture tries again. */
  wasm: Promise<ArrayBuffer> | null;
  /** The processor's module, added once per audio context. */
  worklets: WeakMap<AudioContext, Promise<void>>;
  /** "unavailable" was logged. */
  warned: boolean;
}

/** What the voice controller asks of the canceller; the last capture's values live on. */
export const echoStore = defineStore<EchoState>(() => ({
  running: 0,
  converged: false,
  delayMs: null,
  latencyMs: null,
  last: null,
  wasm: null,
  worklets: new WeakMap(),
  warned: false,
}));

/** True while the echo canceller removes the app's own voice from the microphone. */
export function echoCancelled(): boolean {
  const { running, converged } = echoStore.getState();
  return running > 0 && converged;
}

/** Logs once per page that the detectors hear the microphone without echo cancellation. */
export function noteEchoCancellerUnavailable(error: unknown): void {
  if (echoStore.getState().warned) return;
  echoStore.setState({ warned: true });
  console.warn("[voice] echo canceller unavailable, listening without it", error);
}

function loadWasm(): Promise<ArrayBuffer> {
  let wasm = echoStore.getState().wasm;
  if (!wasm) {
    wasm = fetch(new URL(ECHO_ASSETS.wasm.slice(1), document.baseURI).href)
      .then((response) => {
        if (!response.ok) throw new Error(`echo canceller not available: ${response.status}`);
        return response.arrayBuffer();
      })
      .catch((error: unknown) => {
        echoStore.setState({ wasm: null });
        throw error;
      });
    echoStore.setState({ wasm });
  }
  return wasm;
}

function addWorklet(context: AudioContext): Promise<void> {
  const { worklets } = echoStore.getState();
  let added = worklets.get(context);
  if (!added) {
    added = context.audioWorklet.addModule(new URL(workletUrl, document.baseURI).href);
    added.catch(() => worklets.delete(context));
    worklets.set(context, added);
  }
  return added;
}

let recorder: ((seconds: number) => Promise<EchoRecording>) | null = null;

export interface EchoRecording {
  microphone: Float32Array;
  reference: Float32Array;
  rate: number;
}

/** The next `seconds` of both of the running canceller's inputs, as they reach it (diagnostics). */
export function recordEchoInputs(seconds: number): Promise<EchoRecording> {
  if (!recorder) return Promise.reject(new Error("no echo canceller is running"));
  return recorder(seconds);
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
    const options: EchoProcessorOptions = {
      wasm: wasm.slice(0),
      frameSamples,
      delayMs: echoStore.getState().delayMs,
    };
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
        echoStore.setState({ latencyMs: event.data.latencyMs });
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

    echoStore.setState((state) => ({ running: state.running + 1, converged: false }));
    let stopped = false;
    let recorded: ((recording: EchoRecording) => void) | null = null;
    made.port.onmessage = (event: MessageEvent<EchoProcessorMessage>) => {
      if (stopped) return;
      const message = event.data;
      if (message.type === "frame") onFrame(message.samples);
      else if (message.type === "status") noteStatus(message.status);
      else if (message.type === "recorded") recorded?.(message);
    };
    const record = (seconds: number) =>
      new Promise<EchoRecording>((resolve) => {
        recorded = resolve;
        made.port.postMessage({ type: "record", samples: Math.round(seconds * context.sampleRate) });
      });
    recorder = record;
    made.onprocessorerror = () => {
      if (stopped) return;
      console.error("[voice] echo canceller stopped on the audio thread");
      echoStore.setState({ converged: false });
    };
    return {
      stop() {
        if (stopped) return;
        stopped = true;
        if (recorder === record) recorder = null;
        made.port.onmessage = null;
        made.port.postMessage("stop");
        source.disconnect();
        output.disconnect(made);
        made.disconnect();
        echoStore.setState((state) => ({ running: Math.max(0, state.running - 1), converged: false }));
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
  const { last: was, converged } = echoStore.getState();
  if (status.converged && !converged)
    console.info(`[voice] echo canceller converged (delay ${Math.round(status.delayMs)} ms)`);
  else if (was && status.relearns > was.relearns)
    console.info("[voice] echo canceller lost the echo path; holding the detectors until it has learnt it again");
  else if (was && status.estimates > was.estimates && status.delayMs !== was.delayMs)
    console.info(`[voice] echo delay ${Math.round(status.delayMs)} ms`);
  echoStore.setState((state) => ({
    last: status,
    converged: status.converged,
    delayMs: status.estimates > 0 ? status.delayMs : state.delayMs,
  }));
}
