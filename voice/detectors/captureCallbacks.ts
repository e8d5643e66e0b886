/** What a voice detector reports to the voice controller. Only onSegment is required. */
export interface CaptureCallbacks {
  /** One finished utterance as a 16 kHz mono 16-bit WAV file. */
  onSegment: (wav: Blob) => void;
  onStateChange?: (state: "listening" | "speaking") => void;
  /** A frame's root-mean-square level and its speech probability (0 from the energy detector). */
  onLevel?: (level: number, probability: number) => void;
  /** The utterance has become long enough to be real speech. */
  onSpeechRealStart?: () => void;
  /** One frame of the current utterance, in order, for streaming. */
  onSpeechAudio?: (frame: Float32Array) => void;
  /** The current utterance was too short and is discarded. */
  onSegmentAborted?: () => void;
  /**
   * The detector stopped listening after it had started: the microphone could not be opened
   * again, or it went away. The detector has released what it held; its stop function is still
   * safe to call.
   */
  onFailure?: (error: unknown) => void;
}

/** Stops a listening detector. */
export type StopCapture = () => void;

/** Microphone constraints both detectors ask for. */
export const MICROPHONE_CONSTRAINTS: MediaTrackConstraints = {
  channelCount: 1,
  echoCancellation: true,
  noiseSuppression: true,
  autoGainControl: true,
};

export function rms(frame: Float32Array): number {
  let sum = 0;
  for (let i = 0; i < frame.length; i += 1) sum += frame[i] * frame[i];
  return frame.length === 0 ? 0 : Math.sqrt(sum / frame.length);
}
