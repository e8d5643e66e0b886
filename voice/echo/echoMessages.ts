import type { EchoCancellerState } from "./echoCanceller";

/** Handed to the processor when its node is made. */
export interface EchoProcessorOptions {
  /** The module's bytes: compiled on the audio thread, since a compiled module may not cross. */
  wasm: ArrayBuffer;
  /** Cleaned 16 kHz samples per frame posted to the page. */
  frameSamples: number;
  /** A delay an earlier capture found, in ms, or null. */
  delayMs: number | null;
}

export type EchoProcessorMessage =
  | { type: "ready"; latencyMs: number }
  | { type: "frame"; samples: Float32Array }
  | { type: "status"; status: EchoCancellerState }
  | { type: "recorded"; microphone: Float32Array; reference: Float32Array; rate: number };

/** Asks the processor for its next `samples` of both inputs as they reach it (diagnostics). */
export interface EchoRecordRequest {
  type: "record";
  samples: number;
}
