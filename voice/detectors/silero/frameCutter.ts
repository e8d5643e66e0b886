/** The worklet's registered name and what the page passes it. */
export const FRAME_CUTTER_NAME = "selka-frame-cutter";

export interface FrameCutterOptions {
  frameSamples: number;
  frameRate: number;
}

/**
 * Cuts the microphone's render quanta into fixed frames at the detector's rate, averaging the
 * input samples that fall within each output sample's span. It runs on the real-time audio
 * thread, so every buffer is made up front and `push` allocates nothing: on that thread an
 * allocation that reaches the allocator's shared lock spins until the lock's holder, an ordinary
 * thread, gets a core, and on a busy two-core machine that held a core for up to a second.
 */
export class FrameCutter {
  private readonly frame: Float32Array;
  private filled = 0;
  /** Grows by the output rate per input sample; an output sample is due at each input rate. */
  private phase = 0;
  private sum = 0;
  private count = 0;

  constructor(
    private readonly inputRate: number,
    private readonly outputRate: number,
    frameSamples: number,
    private readonly onFrame: (frame: Float32Array) => void,
  ) {
    if (!(inputRate >= outputRate && outputRate > 0)) {
      throw new RangeError(`cannot cut ${outputRate} Hz frames from ${inputRate} Hz input`);
    }
    this.frame = new Float32Array(frameSamples);
  }

  /** `onFrame` sees a buffer that is reused for the next frame: copy it to keep it. */
  push(input: Float32Array): void {
    for (let i = 0; i < input.length; i++) {
      this.sum += input[i];
      this.count += 1;
      // Whole rates keep this exact over any length of run.
      this.phase += this.outputRate;
      if (this.phase < this.inputRate) continue;
      this.phase -= this.inputRate;
      this.frame[this.filled++] = this.sum / this.count;
      this.sum = 0;
      this.count = 0;
      if (this.filled === this.frame.length) {
        this.filled = 0;
        this.onFrame(this.frame);
      }
    }
  }
}
