import { respondManual, tokenAhead, type TokenProvider } from "../client/api";
import { settingsStore } from "../client/settings/settingsStore";
import { abortProactiveRequest } from "./proactiveRequest";
import { playLatestAudio, prepareSpeechOutput, stopSpeech } from "../voice/speech/speechPlayback";
import { avatarSpeechStore } from "../voice/speech/avatarSpeechState";
import { playLatestAudioStream, type StreamedSpeech } from "../voice/speech/speechStream";
import { answerText } from "./answer";
import { conversationStore, newMessage } from "./conversationStore";
import { holdAnimationFrames, holdSendView } from "./frameHold";
import { logTiming, makeRunId } from "../client/api/timing";
import { timeLimits, withTimeLimit } from "../client/api/timeouts";
import { privacyStore } from "../client/privacy/privacyStore";

export const NO_CAPTURE_MESSAGE = "画面キャプチャが取得できません。macOS の画面収録権限を確認してください。";

export function setConversationTokenProvider(provider: { getToken: TokenProvider }): void {
  conversationStore.setState({ getToken: provider.getToken });
}

/** Cancels the manual send in flight; it ends silently and touches only its own slot. */
export function abortManualSend(): void {
  conversationStore.getState().currentSend?.abort();
}

/** True while a manual send holds the current slot. */
export function isManualSendInFlight(): boolean {
  return conversationStore.getState().currentSend !== null;
}

/** Re-sends the last text that did not go through, unless a send is running. */
export function retryManual(): void {
  const { pendingText, currentSend } = conversationStore.getState();
  if (pendingText === null || currentSend !== null) return;
  sendManual(pendingText);
}

/**
 * Sends the user's text with a fresh screen capture. Returns at once; the outcome shows up only in
 * the conversation store. The newest send always wins over older sends, proactive requests and
 * speech that is playing.
 */
export function sendManual(text: string): void {
  const { getToken } = conversationStore.getState();
  if (!getToken) return;

  abortManualSend();
  abortProactiveRequest();
  stopSpeech();

  // The capture goes first: the character's next frames and the view's change for this send
  // (bubble, thinking indicator, cleared field) wait until the request has left.
  const releaseFrames = holdAnimationFrames();
  const releaseView = holdSendView();
  const release = () => {
    releaseFrames();
    releaseView();
  };
  const controller = new AbortController();
  const { beginSend, append } = conversationStore.getState();
  beginSend(controller, text);
  append(newMessage("user", "manual", text));

  void runManualSend(getToken, text, controller, release);
}

async function runManualSend(
  getToken: TokenProvider,
  text: string,
  controller: AbortController,
  release: () => void,
): Promise<void> {
  const { signal } = controller;
  const runId = makeRunId();
  const startedAt = performance.now();
  let streamed: StreamedSpeech | undefined;
  try {
    let stepAt = performance.now();
    const capture = window.pavoChatCapture;
    if (!capture) throw new Error(NO_CAPTURE_MESSAGE);
    // A capture cannot be aborted in the host; past its limit the send fails and its result is dropped.
    const captured = withTimeLimit("capture", timeLimits().captureMs, undefined, () => capture.frames());
    // Asked for while the host captures, so that once the pictures are in only the request remains.
    const token = tokenAhead(getToken);
    const frames = await captured;
    if (signal.aborted) return;
    logTiming(runId, "manual.captureFrames", stepAt);
    if (!frames || frames.length === 0) throw new Error(NO_CAPTURE_MESSAGE);

    const { isMuted, voiceVolume } = settingsStore.getState();
    const synthesizeAudio = !isMuted && voiceVolume > 0;
    const speech = avatarSpeechStore.getState();
    const speechCallbacks = { onStart: speech.incTalking, onEnd: speech.decTalking, onMouth: speech.setMouth };
    if (synthesizeAudio) {
      prepareSpeechOutput();
      // The speech starts while the rest of the answer is still arriving.
      streamed = playLatestAudioStream(speechCallbacks);
    }
    stepAt = performance.now();
    const answer = await respondManual(token, frames, text, synthesizeAudio, signal, {
      speech: streamed?.sink,
      // The picture has left the app: the look is shown in the same frame as the send's view.
      onSent: () => {
        privacyStore.getState().noteLook(frames, "manual");
        release();
      },
    });
    if (signal.aborted) return;
    logTiming(runId, "manual.respondManual", stepAt);

    const reply = answerText(answer);
    if (reply !== "") conversationStore.getState().append(newMessage("assistant", "manual", reply));

    if (answer.audio) {
      stepAt = performance.now();
      // Speech that began while the answer streamed in is already playing.
      if (!streamed?.committed) playLatestAudio(answer.audio, speechCallbacks);
      logTiming(runId, "manual.playLatestAudioStart", stepAt);
    }

    logTiming(runId, "manual.total", startedAt);
    conversationStore.getState().completeSend();
  } catch (error) {
    // Speech from an answer that then failed (cut off, not JSON) stops with it.
    streamed?.cancel();
    if (signal.aborted) return;
    console.error("[chat] manual send failed", error);
    conversationStore.getState().setSendStatus("error");
  } finally {
    release();
    conversationStore.getState().releaseSend(controller);
  }
}
