// The echo canceller on the audio thread. Input 0 is the microphone, input 1 what the app plays
// (the speech output bus), both in the speech context and so sample for sample on one clock; the
// cleaned 16 kHz signal goes to the page in frames of the size the detector asked for. Built by
// Vite as a file of its own and loaded with audioWorklet.addModule.
import { EchoCanceller, type CleanedSink } from "./echoCanceller";
import type { EchoProcessorOptions, EchoProcessorMessage, EchoRecordRequest } from "./echoMessages";

// The worklet scope's globals, which the DOM library does not declare.
declare const sampleRate: number;
declare function registerProcessor(name: string, processor: new (options: AudioWorkletNodeOptions) => unknown): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

// The state is sent when it changes, and every half second while it is the same.
const STATUS_EVERY_S = 0.5;
const QUANTUM = 128;

// Nothing here allocates per render quantum (buffers and the frame's message are made once;
// posting clones the frame, one small allocation per frame): the thread runs at real-time
// priority, and the engine's allocator, contended there, can hold it for long enough to break
// the audio clock.
class EchoCancellerProcessor extends AudioWorkletProcessor {
  private readonly canceller: EchoCanceller;
  private readonly frameSamples: number;
  private readonly frame: Float32Array;
  private readonly frameMessage: EchoProcessorMessage;
  private readonly silence = new Float32Array(QUANTUM);
  private readonly takeCleaned: CleanedSink;
  private filled = 0;
  private running = true;
  private lastConverged = false;
  private lastDelayMs = Number.NaN;
  private lastEstimates = -1;
  private sinceStatus = 0;
  private recording: { microphone: Float32Array; reference: Float32Array; at: number } | null = null;

  constructor(options: AudioWorkletNodeOptions) {
    super();
    const { wasm, frameSamples, delayMs } = options.processorOptions as EchoProcessorOptions;
    this.canceller = new EchoCanceller(new WebAssembly.Module(wasm), sampleRate);
    if (delayMs !== null) this.canceller.setDelayMs(delayMs);
    this.frameSamples = frameSamples;
    this.frame = new Float32Array(frameSamples);
    // Copied, not transferred: a frame is 2 KB, and a buffer handed from the audio thread to the
    // page is one more thing the two threads would share.
    this.frameMessage = { type: "frame", samples: this.frame };
    this.takeCleaned = (cleaned, count) => this.cut(cleaned, count);
    this.port.onmessage = (event: MessageEvent<string | EchoRecordRequest>) => {
      const data = event.data;
      if (typeof data === "object" && data.type === "record") {
        this.recording = {
          microphone: new Float32Array(data.samples),
          reference: new Float32Array(data.samples),
          at: 0,
        };
        return;
      }
      if (data !== "stop") return;
      this.running = false;
      this.canceller.destroy();
    };
    this.post({ type: "ready", latencyMs: this.canceller.latencyMs });
  }

  private post(message: EchoProcessorMessage): void {
    this.port.postMessage(message);
  }

  private cut(cleaned: Float32Array, count: number): void {
    const frame = this.frame;
    for (let i = 0; i < count; i += 1) {
      frame[this.filled] = cleaned[i]!;
      this.filled += 1;
      if (this.filled === this.frameSamples) {
        this.post(this.frameMessage);
        this.filled = 0;
      }
    }
  }

  private record(mic: Float32Array, reference: Float32Array | null): void {
    const r = this.recording!;
    const n = Math.min(mic.length, r.microphone.length - r.at);
    r.microphone.set(mic.subarray(0, n), r.at);
    if (reference) r.reference.set(reference.subarray(0, Math.min(n, reference.length)), r.at);
    r.at += n;
    if (r.at < r.microphone.length) return;
    this.recording = null;
    this.post({ type: "recorded", microphone: r.microphone, reference: r.reference, rate: sampleRate });
  }

  process(inputs: Float32Array[][]): boolean {
    if (!this.running) return false;
    // An input with nothing connected or nothing playing has no channels. The reference goes in
    // even then: a quantum left out would shift it against every echo that follows.
    const reference = inputs[1]?.[0] ?? null;
    const length = reference?.length ?? QUANTUM;
    const mic = inputs[0]?.[0] ?? (length === QUANTUM ? this.silence : new Float32Array(length));
    if (this.recording) this.record(mic, reference);
    this.canceller.processInto(mic, reference, this.takeCleaned);
    this.sinceStatus += mic.length / sampleRate;
    const canceller = this.canceller;
    const converged = canceller.converged;
    const delayMs = canceller.delayMs;
    const estimates = canceller.estimates;
    if (
      converged !== this.lastConverged ||
      delayMs !== this.lastDelayMs ||
      estimates !== this.lastEstimates ||
      this.sinceStatus >= STATUS_EVERY_S
    ) {
      this.lastConverged = converged;
      this.lastDelayMs = delayMs;
      this.lastEstimates = estimates;
      this.sinceStatus = 0;
      this.post({ type: "status", status: canceller.status });
    }
    return true;
  }
}

registerProcessor("selka-echo-canceller", EchoCancellerProcessor);
