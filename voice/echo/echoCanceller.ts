// The WebAssembly echo canceller (voice/echo/native/webrtc_echo.cc, WebRTC's inside) behind a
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
  ec_realigns(state: number): number;
  ec_erle_converged(state: number, which: number): number;
  ec_correlation(state: number): number;
  ec_erle(state: number): number;
  ec_erle_total(state: number): number;
  ec_resampler_latency(state: number): number;
  ec_max_input(): number;
  ec_frame(): number;
}

/** The rate the canceller hands the detectors. */
export const ECHO_OUTPUT_RATE = 16000;

export interface EchoCancellerState {
  /** The reference delay the canceller applies, in ms. */
  delayMs: number;
  /** The echo is taken far enough down for the detectors (or there is none to take). */
  converged: boolean;
  /** Echo return loss enhancement of the linear filter while the reference plays, in dB. */
  erleDb: number;
  /** The same after the residual echo suppression: what the detectors are left with. */
  totalErleDb: number;
  /** How many delay estimates were taken up. */
  estimates: number;
  /** The echo's delay as last measured, in ms (0 before any measure). */
  measuredMs: number;
  /** How often the converged filter lost the echo path (a jump in the platform's buffering). */
  relearns: number;
  /** How often the canceller's own delay search moved the reference. */
  realigns: number;
  /** ERLE over all playback while converged, in dB: the linear filter, and with the suppression. */
  convergedErleDb: { linear: number; total: number };
}

export class EchoCanceller {
  private readonly exports: CancellerExports;
  private readonly state: number;
  private readonly maxInput: number;
  private destroyed = false;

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
   * silence), at the input rate; answers the cleaned 16 kHz samples that became ready.
   */
  process(mic: Float32Array, reference: Float32Array | null): Float32Array {
    if (this.destroyed) return new Float32Array(0);
    const chunks: Float32Array[] = [];
    for (let offset = 0; offset < mic.length; offset += this.maxInput) {
      const n = Math.min(this.maxInput, mic.length - offset);
      // The memory's buffer changes when the module grows it: views are made afresh per call.
      const heap = this.exports.memory.buffer;
      new Float32Array(heap, this.exports.ec_mic_input(this.state), n).set(mic.subarray(offset, offset + n));
      const ref = new Float32Array(heap, this.exports.ec_ref_input(this.state), n);
      if (reference && reference.length >= offset + n) ref.set(reference.subarray(offset, offset + n));
      else {
        ref.fill(0);
        if (reference && reference.length > offset) ref.set(reference.subarray(offset));
      }
      const ready = this.exports.ec_process(this.state, n);
      if (ready > 0)
        chunks.push(new Float32Array(this.exports.memory.buffer, this.exports.ec_output(this.state), ready).slice());
    }
    if (chunks.length === 1) return chunks[0];
    const out = new Float32Array(chunks.reduce((sum, c) => sum + c.length, 0));
    let at = 0;
    for (const chunk of chunks) {
      out.set(chunk, at);
      at += chunk.length;
    }
    return out;
  }

  /** Starts from a delay known from an earlier run, in ms, instead of none. */
  setDelayMs(ms: number): void {
    if (!this.destroyed) this.exports.ec_set_delay(this.state, Math.round((ms * ECHO_OUTPUT_RATE) / 1000));
  }

  get status(): EchoCancellerState {
    const e = this.exports;
    return {
      delayMs: (e.ec_delay(this.state) * 1000) / ECHO_OUTPUT_RATE,
      converged: e.ec_converged(this.state) !== 0,
      erleDb: e.ec_erle(this.state),
      totalErleDb: e.ec_erle_total(this.state),
      estimates: e.ec_estimates(this.state),
      measuredMs: (e.ec_measured(this.state) * 1000) / ECHO_OUTPUT_RATE,
      relearns: e.ec_relearns(this.state),
      realigns: e.ec_realigns(this.state),
      convergedErleDb: { linear: e.ec_erle_converged(this.state, 0), total: e.ec_erle_converged(this.state, 1) },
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
