// The WebAssembly echo canceller (voice/echo/native/echo_canceller.cc, speexdsp's inside) behind a
// small class. Free of DOM and worklet globals, so the audio thread, the unit tests and the
// benchmark all drive the same code.

interface CancellerExports {
  memory: WebAssembly.Memory;
  _initialize(): void;
  ec_create(inputRate: number): number;
  ec_destroy(state: number): void;
  ec_mic_input(state: number): number;
  ec_ref_input(state: number): number;
  ec_output(state: number): number;
  ec_process(state: number, samples: number): number;
  ec_set_delay(state: number, delay: number): void;
  ec_delay(state: number): number;
  ec_converged(state: number): number;
  ec_estimates(state: number): number;
  ec_measured(state: number): number;
  ec_relearns(state: number): number;
  ec_repeats(state: number): number;
  ec_erle_converged(state: number): number;
  ec_correlation(state: number): number;
  ec_erle(state: number): number;
  ec_resampler_latency(state: number): number;
  ec_max_input(): number;
  ec_max_output(): number;
  ec_frame(): number;
}

/** The rate the canceller hands the detectors. */
export const ECHO_OUTPUT_RATE = 16000;

export interface EchoCancellerState {
  /** The reference delay the canceller applies, in ms. */
  delayMs: number;
  /** The echo is taken far enough down for the detectors (or there is none to take). */
  converged: boolean;
  /** Echo return loss enhancement while the reference plays, in dB: what the detectors get. */
  erleDb: number;
  /** How many delay estimates were taken up. */
  estimates: number;
  /** The echo's delay as last measured, in ms (0 before any measure). */
  measuredMs: number;
  /** How often the converged filter lost the echo path (a jump in the platform's buffering). */
  relearns: number;
  /** Microphone render quanta that the platform repeated and the canceller left out. */
  repeats: number;
  /** ERLE over all playback while converged, in dB. */
  convergedErleDb: number;
}

/** Takes `cleaned[0..count)`, a view that holds only during the call. */
export type CleanedSink = (cleaned: Float32Array, count: number) => void;

export class EchoCanceller {
  private readonly exports: CancellerExports;
  private readonly state: number;
  private readonly maxInput: number;
  private destroyed = false;
  private heap: ArrayBuffer | null = null;
  private micIn = new Float32Array(0);
  private refIn = new Float32Array(0);
  private out = new Float32Array(0);

  /** Instantiates the module synchronously: small enough for any thread, the audio thread too. */
  constructor(module: WebAssembly.Module, inputRate: number) {
    const instance = new WebAssembly.Instance(module, {});
    this.exports = instance.exports as unknown as CancellerExports;
    this.exports._initialize();
    this.state = this.exports.ec_create(Math.round(inputRate));
    if (this.state === 0) throw new Error(`echo canceller: cannot run at ${inputRate} Hz`);
    this.maxInput = this.exports.ec_max_input();
  }

  /**
   * Takes microphone samples and the reference played at the same moments (null or shorter:
   * silence), at the input rate, and hands the cleaned 16 kHz samples that became ready to `sink`:
   * `cleaned[0..count)`, a view of the module's memory that holds only during the call. Allocates
   * nothing while that memory keeps its size, since the audio thread calls it every render quantum.
   */
  processInto(mic: Float32Array, reference: Float32Array | null, sink: CleanedSink): void {
    if (this.destroyed) return;
    for (let offset = 0; offset < mic.length; offset += this.maxInput) {
      const n = Math.min(this.maxInput, mic.length - offset);
      this.refreshViews();
      const micIn = this.micIn;
      const refIn = this.refIn;
      for (let i = 0; i < n; i += 1) micIn[i] = mic[offset + i]!;
      const known = reference ? Math.max(0, Math.min(n, reference.length - offset)) : 0;
      for (let i = 0; i < known; i += 1) refIn[i] = reference![offset + i]!;
      for (let i = known; i < n; i += 1) refIn[i] = 0;
      const ready = this.exports.ec_process(this.state, n);
      if (ready > 0) {
        this.refreshViews();
        sink(this.out, ready);
      }
    }
  }

  /** The same, answering a copy of the cleaned samples: for tests and the benchmark. */
  process(mic: Float32Array, reference: Float32Array | null): Float32Array {
    const chunks: Float32Array[] = [];
    this.processInto(mic, reference, (cleaned, count) => chunks.push(cleaned.slice(0, count)));
    if (chunks.length === 1) return chunks[0];
    const out = new Float32Array(chunks.reduce((sum, c) => sum + c.length, 0));
    let at = 0;
    for (const chunk of chunks) {
      out.set(chunk, at);
      at += chunk.length;
    }
    return out;
  }

  /** The views of the module's buffers, made anew only when the module grew its memory. */
  private refreshViews(): void {
    const heap = this.exports.memory.buffer;
    if (heap === this.heap) return;
    this.heap = heap;
    const e = this.exports;
    this.micIn = new Float32Array(heap, e.ec_mic_input(this.state), this.maxInput);
    this.refIn = new Float32Array(heap, e.ec_ref_input(this.state), this.maxInput);
    this.out = new Float32Array(heap, e.ec_output(this.state), e.ec_max_output());
  }

  /** Starts from a delay known from an earlier run, in ms, instead of none. */
  setDelayMs(ms: number): void {
    if (!this.destroyed) this.exports.ec_set_delay(this.state, Math.round((ms * ECHO_OUTPUT_RATE) / 1000));
  }

  /** The parts of the state that the audio thread watches every render quantum, read singly. */
  get delayMs(): number {
    return (this.exports.ec_delay(this.state) * 1000) / ECHO_OUTPUT_RATE;
  }

  get converged(): boolean {
    return this.exports.ec_converged(this.state) !== 0;
  }

  get estimates(): number {
    return this.exports.ec_estimates(this.state);
  }

  get status(): EchoCancellerState {
    const e = this.exports;
    return {
      delayMs: this.delayMs,
      converged: this.converged,
      estimates: this.estimates,
      erleDb: e.ec_erle(this.state),
      measuredMs: (e.ec_measured(this.state) * 1000) / ECHO_OUTPUT_RATE,
      relearns: e.ec_relearns(this.state),
      repeats: e.ec_repeats(this.state),
      convergedErleDb: e.ec_erle_converged(this.state),
    };
  }

  /** What the canceller itself holds back before a sample reaches its output, in ms. */
  get latencyMs(): number {
    return ((this.exports.ec_resampler_latency(this.state) + this.exports.ec_frame()) * 1000) / ECHO_OUTPUT_RATE;
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.exports.ec_destroy(this.state);
  }
}
