/** Frame counts are the millisecond settings divided by the 32 ms frame, rounded down. */
export const SILERO = Object.freeze({
  frameSamples: 512,
  sampleRate: 16000,
  positiveThreshold: 0.5,
  negativeThreshold: 0.35,
  redemptionFrames: Math.floor(600 / 32),
  preSpeechPadFrames: Math.floor(800 / 32),
  minSpeechFrames: Math.floor(250 / 32),
  utteranceCapMs: 30_000,
  streamingPreRollFrames: Math.ceil(800 / 32),
});

export interface SileroFrameEvents {
  speechStart(): void;
  realStart(): void;
  misfire(): void;
  segmentEnd(frames: Float32Array[]): void;
}

/**
 * Cuts utterances out of a sequence of frames given the model's speech probability for each. It
 * keeps a short pad before the first speech frame and tolerates pauses shorter than the
 * redemption span; an utterance needs enough speech frames to be delivered.
 */
export class SileroFrameAlgorithm {
  private buffer: Array<{ frame: Float32Array; isSpeech: boolean }> = [];
  private speechFrames = 0;
  private redemption = 0;
  private speaking = false;
  private realStartReported = false;

  constructor(private readonly events: SileroFrameEvents) {}

  get isSpeaking(): boolean {
    return this.speaking;
  }

  push(frame: Float32Array, p: number): void {
    const isSpeech = p >= SILERO.positiveThreshold;
    this.buffer.push({ frame, isSpeech });
    if (isSpeech) {
      this.speechFrames += 1;
      this.redemption = 0;
      if (!this.speaking) {
        this.speaking = true;
        this.realStartReported = false;
        this.events.speechStart();
      }
    }
    if (this.speaking && this.speechFrames === SILERO.minSpeechFrames && !this.realStartReported) {
      this.realStartReported = true;
      this.events.realStart();
    }
    // Probabilities between the two thresholds neither extend nor end the utterance.
    if (this.speaking && p < SILERO.negativeThreshold) {
      this.redemption += 1;
      if (this.redemption >= SILERO.redemptionFrames) this.endUtterance();
    }
    if (!this.speaking) {
      while (this.buffer.length > SILERO.preSpeechPadFrames) this.buffer.shift();
      this.speechFrames = 0;
    }
  }

  /** Ends an utterance in progress as if it had ended by itself, then forgets everything. */
  flush(): void {
    if (this.speaking) this.endUtterance();
    this.buffer = [];
    this.speechFrames = 0;
    this.redemption = 0;
  }

  private endUtterance(): void {
    const buffer = this.buffer;
    this.buffer = [];
    this.speechFrames = 0;
    this.redemption = 0;
    this.speaking = false;
    const speech = buffer.reduce((n, entry) => n + (entry.isSpeech ? 1 : 0), 0);
    if (speech >= SILERO.minSpeechFrames) this.events.segmentEnd(buffer.map((entry) => entry.frame));
    else this.events.misfire();
  }
}
