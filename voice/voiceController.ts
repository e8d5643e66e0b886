import type { TokenProvider } from "../client/api";
import type { CaptureCallbacks, StopCapture } from "./detectors/captureCallbacks";
import { startEnergyVoiceCapture } from "./detectors/energyDetector";
import { echoCancelled, echoStore, recordEchoInputs, type EchoState } from "./echo/echoCapture";
import { avatarSpeechStore } from "./speech/avatarSpeechState";
import { transcribeSegment } from "./transcription/transcribeSegment";
import { createTranscriptionStream, type TranscriptionStream } from "./transcription/transcriptionStream";
import { voiceStore } from "./voiceStore";

export const LEVEL_INTERVAL_MS = 100;

/**
 * The echo canceller removes the avatar's voice from what the detectors hear. Until it has
 * converged (the first seconds of the first answer), an utterance that begins while the avatar
 * talks, or just after (its echo tail), counts as the user's only once one of its frames is this
 * loud; until then it neither stops the avatar nor is sent. The avatar's voice through the
 * speakers arrives well below what a user speaking into the microphone produces.
 */
export const ECHO_GUARD_LEVEL = 0.05;
/** The echo of the avatar's last words arrives after its playback has ended. */
export const ECHO_TAIL_MS = 800;

type SileroPart = typeof import("./detectors/silero/index");

/** Test and automation hooks: the Silero part's loader, its model address, the detector running. */
export const voiceDebug: {
  loadSileroPart: () => Promise<SileroPart>;
  sileroModelUrl: string | undefined;
  /** Leaves utterances without a stream, so that the batch request transcribes them (benchmark). */
  disableStreaming: boolean;
  detector: "silero" | "energy" | null;
  /** The echo canceller's state: running, converged, the delay it follows. */
  readonly echo: EchoState;
  /** Both inputs of the running echo canceller over the next seconds, as base64 of 32-bit floats. */
  recordEcho: (seconds: number) => Promise<{ microphone: string; reference: string; rate: number }>;
} = {
  loadSileroPart: () => import("./detectors/silero/index"),
  sileroModelUrl: undefined,
  disableStreaming: false,
  detector: null,
  get echo() {
    return echoStore.getState();
  },
  recordEcho: async (seconds) => {
    const { microphone, reference, rate } = await recordEchoInputs(seconds);
    const base64 = (samples: Float32Array) => {
      const bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
      let text = "";
      for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
      return btoa(text);
    };
    return { microphone: base64(microphone), reference: base64(reference), rate };
  },
};

function isNotAllowed(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "NotAllowedError";
}

interface ActiveCapture {
  cancelled: boolean;
  stop: StopCapture | null;
  stream: TranscriptionStream | null;
}

export interface VoiceControllerDeps {
  /** Asked afresh for every utterance's transcription. */
  getToken: TokenProvider;
  /** Receives each recognised utterance. */
  onTranscript: (text: string) => void;
  /** The user started to speak over the avatar: its speech and any unprompted answer stop. */
  onBargeIn: () => void;
}

export interface VoiceController {
  /** Starts capture, or stops it; capture follows the microphone preference through this. */
  setEnabled(enabled: boolean): void;
  start(): void;
  stop(): void;
  /** Stops capture and lets go of the avatar's speech state; the controller is not used again. */
  dispose(): void;
}

/**
 * Voice capture for one signed-in session: the detector, the echo guard, the transcription of each
 * utterance. All its state is its own; the shell creates it and disposes of it.
 */
export function createVoiceController(deps: VoiceControllerDeps): VoiceController {
  let avatarQuietSince = Number.NEGATIVE_INFINITY;
  const unsubscribeSpeech = avatarSpeechStore.subscribe((state, previous) => {
    if (previous.talkingCount > 0 && state.talkingCount === 0) avatarQuietSince = performance.now();
  });

  /** The avatar's voice may be in the microphone and no converged canceller takes it out. */
  function echoUncancelled(): boolean {
    if (echoCancelled()) return false;
    return avatarSpeechStore.getState().talkingCount > 0 || performance.now() - avatarQuietSince < ECHO_TAIL_MS;
  }

  let sileroPart: Promise<SileroPart> | null = null;

  /** Tries the Silero detector and falls back to the energy detector unless the microphone was refused. */
  async function startVoiceCapture(callbacks: CaptureCallbacks): Promise<StopCapture> {
    try {
      // A failed load is not kept, so a later start tries again.
      sileroPart ??= voiceDebug.loadSileroPart().catch((error: unknown) => {
        sileroPart = null;
        throw error;
      });
      const part = await sileroPart;
      const overrides = voiceDebug.sileroModelUrl ? { modelUrl: voiceDebug.sileroModelUrl } : {};
      const stop = await part.startSileroVoiceCapture(callbacks, overrides);
      voiceDebug.detector = "silero";
      return stop;
    } catch (error) {
      if (isNotAllowed(error)) throw error;
      console.warn("[voice] Silero VAD unavailable, falling back to energy VAD", error);
      const stop = await startEnergyVoiceCapture(callbacks);
      voiceDebug.detector = "energy";
      return stop;
    }
  }

  let active: ActiveCapture | null = null;
  // Shared by every capture, so a restart does not write the level sooner than the interval.
  let levelWrittenAt = Number.NEGATIVE_INFINITY;

  function setEnabled(enabled: boolean): void {
    if (enabled) startVoice();
    else stopVoice();
  }

  function startVoice(): void {
    if (active) return;
    const getToken = deps.getToken;
    const capture: ActiveCapture = { cancelled: false, stop: null, stream: null };
    active = capture;
    voiceStore.setState({ failed: false, captureState: "listening", echoSuspected: false, transcribingCount: 0 });

    // Echo guard state of the utterance being spoken.
    let overlapped = false;
    let peak = 0;
    let heldRealStart = false;
    let echoSuspect = false;

    const bargeIn = () => {
      // Taken as the user's: from now on the status shows it as speaking.
      voiceStore.setState({ echoSuspected: false });
      deps.onBargeIn();
    };
    // A microphone that cannot be opened, at the start or again later, or that goes away, shows
    // as a failed start; an utterance it cut short is not sent.
    const fail = (error: unknown) => {
      console.error("[voice] mic start failed", error);
      if (capture.cancelled) return;
      capture.stream?.abort();
      capture.stream = null;
      voiceStore.setState({ failed: true, captureState: "listening", level: 0 });
    };

    const callbacks: CaptureCallbacks = {
      onStateChange(state) {
        if (capture.cancelled && state === "speaking") return;
        if (state === "speaking") {
          overlapped = echoUncancelled();
          peak = 0;
          heldRealStart = false;
          echoSuspect = false;
        }
        voiceStore.setState({ captureState: state, echoSuspected: state === "speaking" && overlapped });
      },
      onLevel(level) {
        peak = Math.max(peak, level);
        if (heldRealStart && level >= ECHO_GUARD_LEVEL) {
          heldRealStart = false;
          echoSuspect = false;
          bargeIn();
        }
        if (capture.cancelled) return;
        const now = performance.now();
        if (now - levelWrittenAt < LEVEL_INTERVAL_MS) return;
        levelWrittenAt = now;
        voiceStore.setState({ level });
      },
      onSpeechRealStart() {
        if ((overlapped || echoUncancelled()) && peak < ECHO_GUARD_LEVEL) {
          console.info("[voice] echo canceller not converged: holding an utterance heard while the avatar talks");
          heldRealStart = true;
          echoSuspect = true;
          return;
        }
        bargeIn();
      },
      onSpeechAudio(frame) {
        if ((capture.cancelled && !capture.stream) || voiceDebug.disableStreaming) return;
        capture.stream ??= createTranscriptionStream(getToken);
        capture.stream.sendAudio(frame);
      },
      onSegmentAborted() {
        capture.stream?.abort();
        capture.stream = null;
      },
      onFailure: fail,
      onSegment(wav) {
        // An utterance that the stopping detector still delivers goes to the batch request; its
        // stream is aborted by stopVoice.
        const stream = capture.cancelled ? null : capture.stream;
        if (!capture.cancelled) capture.stream = null;
        if (echoSuspect) {
          // Only the avatar's own voice was heard: neither transcribed nor sent.
          echoSuspect = false;
          heldRealStart = false;
          stream?.abort();
          console.info("[voice] dropped utterance heard while the avatar was talking");
          return;
        }
        voiceStore.setState((s) => ({ transcribingCount: s.transcribingCount + 1 }));
        void transcribeSegment(wav, stream, getToken)
          .then((text) => {
            if (text !== null) deps.onTranscript(text);
          })
          .catch((error: unknown) => console.error("[voice] transcript handler failed", error))
          .finally(() => {
            voiceStore.setState((s) => ({ transcribingCount: Math.max(0, s.transcribingCount - 1) }));
          });
      },
    };

    startVoiceCapture(callbacks).then((stop) => {
      if (capture.cancelled) stop();
      else capture.stop = stop;
    }, fail);
  }

  function stopVoice(): void {
    const capture = active;
    if (!capture) return;
    active = null;
    capture.cancelled = true;
    capture.stop?.();
    capture.stream?.abort();
    capture.stream = null;
    voiceDebug.detector = null;
    voiceStore.setState({ level: 0 });
  }

  function dispose(): void {
    stopVoice();
    unsubscribeSpeech();
  }

  return { setEnabled, start: startVoice, stop: stopVoice, dispose };
}
