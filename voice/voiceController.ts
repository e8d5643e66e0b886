import type { TokenProvider } from "../client/api";
import { abortProactiveRequest } from "../client/proactive/proactiveRequest";
import type { CaptureCallbacks, StopCapture } from "./detectors/captureCallbacks";
import { startEnergyVoiceCapture } from "./detectors/energyDetector";
import { echoCancelled, echoStatus } from "./echo/echoCapture";
import { avatarSpeechStore } from "./speech/avatarSpeechState";
import { stopSpeech } from "./speech/speechPlayback";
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

let avatarQuietSince = Number.NEGATIVE_INFINITY;
avatarSpeechStore.subscribe((state, previous) => {
  if (previous.talkingCount > 0 && state.talkingCount === 0) avatarQuietSince = performance.now();
});

/** The avatar's voice may be in the microphone and no converged canceller takes it out. */
function echoUncancelled(): boolean {
  if (echoCancelled()) return false;
  return avatarSpeechStore.getState().talkingCount > 0 || performance.now() - avatarQuietSince < ECHO_TAIL_MS;
}

type SileroPart = typeof import("./detectors/silero/index");

/** Test and automation hooks: the Silero part's loader, its model address, the detector running. */
export const voiceDebug: {
  loadSileroPart: () => Promise<SileroPart>;
  sileroModelUrl: string | undefined;
  /** Leaves utterances without a stream, so that the batch request transcribes them (benchmark). */
  disableStreaming: boolean;
  detector: "silero" | "energy" | null;
  /** The echo canceller's state: running, converged, the delay it follows. */
  echo: typeof echoStatus;
} = {
  loadSileroPart: () => import("./detectors/silero/index"),
  sileroModelUrl: undefined,
  disableStreaming: false,
  detector: null,
  echo: echoStatus,
};

let sileroPart: Promise<SileroPart> | null = null;

function isNotAllowed(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "NotAllowedError";
}

/** Tries the Silero detector and falls back to the energy detector unless the microphone was refused. */
export async function startVoiceCapture(callbacks: CaptureCallbacks): Promise<StopCapture> {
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

interface ActiveCapture {
  cancelled: boolean;
  stop: StopCapture | null;
  stream: TranscriptionStream | null;
}

let tokenProvider: TokenProvider | null = null;
let transcriptHandler: ((text: string) => void) | null = null;
let active: ActiveCapture | null = null;
// Shared by every capture, so a restart does not write the level sooner than the interval.
let levelWrittenAt = Number.NEGATIVE_INFINITY;

export function setVoiceTokenProvider(provider: TokenProvider): void {
  tokenProvider = provider;
}

export function setTranscriptHandler(handler: (text: string) => void): void {
  transcriptHandler = handler;
}

export function setVoiceEnabled(enabled: boolean): void {
  if (enabled) startVoice();
  else stopVoice();
}

export function startVoice(): void {
  if (!tokenProvider || active) return;
  const getToken = tokenProvider;
  const capture: ActiveCapture = { cancelled: false, stop: null, stream: null };
  active = capture;
  voiceStore.setState({ failed: false, captureState: "listening", transcribingCount: 0 });

  // Echo guard state of the utterance being spoken.
  let overlapped = false;
  let peak = 0;
  let heldRealStart = false;
  let echoSuspect = false;

  const bargeIn = () => {
    stopSpeech();
    abortProactiveRequest();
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
      voiceStore.setState({ captureState: state });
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
          if (text !== null) transcriptHandler?.(text);
        })
        .catch((error: unknown) => console.error("[voice] transcript handler failed", error))
        .finally(() => {
          voiceStore.setState((s) => ({ transcribingCount: Math.max(0, s.transcribingCount - 1) }));
        });
    },
  };

  startVoiceCapture(callbacks).then(
    (stop) => {
      if (capture.cancelled) stop();
      else capture.stop = stop;
    },
    (error: unknown) => {
      console.error("[voice] mic start failed", error);
      if (!capture.cancelled) voiceStore.setState({ failed: true });
    },
  );
}

export function stopVoice(): void {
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

/** Forgets registrations and the active capture; for tests. */
export function resetVoiceController(): void {
  stopVoice();
  tokenProvider = null;
  transcriptHandler = null;
  levelWrittenAt = Number.NEGATIVE_INFINITY;
  avatarQuietSince = Number.NEGATIVE_INFINITY;
  sileroPart = null;
}
