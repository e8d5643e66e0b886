// The frame cutter's audio worklet: the microphone in, 16 kHz frames posted to the page, silence
// out. Loaded by URL into the detector's audio context.
import { FRAME_CUTTER_NAME, FrameCutter, type FrameCutterOptions } from "./frameCutter";

declare const sampleRate: number;
declare function registerProcessor(name: string, processor: new (options: AudioWorkletNodeOptions) => object): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

class FrameCutterProcessor extends AudioWorkletProcessor {
  private stopped = false;
  private readonly cutter: FrameCutter;

  constructor(options: AudioWorkletNodeOptions) {
    super();
    const { frameSamples, frameRate } = options.processorOptions as FrameCutterOptions;
    // Posting clones the reused frame in the engine: one small allocation per frame, which the
    // thread's own allocator serves, unlike the large array storage the packaged cutter grew.
    this.cutter = new FrameCutter(sampleRate, frameRate, frameSamples, (frame) => this.port.postMessage(frame));
    this.port.onmessage = (event: MessageEvent) => {
      if (event.data === "stop") this.stopped = true;
    };
  }

  process(inputs: Float32Array[][]): boolean {
    if (this.stopped) return false;
    const channel = inputs[0]?.[0];
    if (channel) this.cutter.push(channel);
    return true;
  }
}

registerProcessor(FRAME_CUTTER_NAME, FrameCutterProcessor);
