// The echo canceller on the audio thread. Input 0 is the microphone, input 1 what the app plays
// (the speech output bus), both in the speech context and so sample for sample on one clock; the
// cleaned 16 kHz signal goes to the page in frames of the size the detector asked for. Built by
// Vite as a file of its own and loaded with audioWorklet.addModule.
import { EchoCanceller } from "./echoCanceller";
import type { EchoProcessorOptions, EchoProcessorMessage } from "./echoMessages";

// The worklet scope's globals, which the DOM library does not declare.
declare const sampleRate: number;
declare function registerProcessor(name: string, processor: new (options: AudioWorkletNodeOptions) => unknown): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

// The state is sent when it changes, and every half second while it is the same.
const STATUS_EVERY_S = 0.5;
const QUANTUM = 128;

class EchoCancellerProcessor extends AudioWorkletProcessor {
  private readonly canceller: EchoCanceller;
  private readonly frameSamples: number;
  private readonly frame: Float32Array;
  private filled = 0;
  private running = true;
  private lastStatus = "";
  private sinceStatus = 0;

  constructor(options: AudioWorkletNodeOptions) {
    super();
    const { wasm, frameSamples, delayMs } = options.processorOptions as EchoProcessorOptions;
    this.canceller = new EchoCanceller(new WebAssembly.Module(wasm), sampleRate);
    if (delayMs !== null) this.canceller.setDelayMs(delayMs);
    this.frameSamples = frameSamples;
    this.frame = new Float32Array(frameSamples);
    this.port.onmessage = (event: MessageEvent<string>) => {
      if (event.data !== "stop") return;
      this.running = false;
      this.canceller.destroy();
    };
    this.post({ type: "ready", latencyMs: this.canceller.latencyMs });
  }

  private post(message: EchoProcessorMessage): void {
    this.port.postMessage(message);
  }

  process(inputs: Float32Array[][]): boolean {
    if (!this.running) return false;
    // An input with nothing connected or nothing playing has no channels. The reference goes in
    // even then: a quantum left out would shift it against every echo that follows.
    const reference = inputs[1]?.[0] ?? null;
    const mic = inputs[0]?.[0] ?? new Float32Array(reference?.length ?? QUANTUM);
    const cleaned = this.canceller.process(mic, reference);
    for (let at = 0; at < cleaned.length;) {
      const n = Math.min(cleaned.length - at, this.frameSamples - this.filled);
      this.frame.set(cleaned.subarray(at, at + n), this.filled);
      this.filled += n;
      at += n;
      if (this.filled === this.frameSamples) {
        // Copied, not transferred: a frame is 2 KB, and a buffer handed from the audio thread to
        // the page is one more thing the two threads would share.
        this.post({ type: "frame", samples: this.frame });
        this.filled = 0;
      }
    }
    this.sinceStatus += mic.length / sampleRate;
    const status = this.canceller.status;
    const key = `${status.converged}/${status.delayMs}/${status.estimates}`;
    if (key !== this.lastStatus || this.sinceStatus >= STATUS_EVERY_S) {
      this.lastStatus = key;
      this.sinceStatus = 0;
      this.post({ type: "status", status });
    }
    return true;
  }
}

registerProcessor("selka-echo-canceller", EchoCancellerProcessor);
