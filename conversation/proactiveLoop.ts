import { InFlightGuard } from "../client/bridge/inFlightGuard";
import { respondProactive, type TokenProvider } from "../client/api";
import { settingsStore } from "../client/settings/settingsStore";
import { conversationStore, newMessage } from "../conversation/conversationStore";
import { answerText } from "../conversation/answer";
import { avatarSpeechStore } from "../voice/speech/avatarSpeechState";
import { playLatestAudio } from "../voice/speech/speechPlayback";
import { beginProactiveRequest, endProactiveRequest } from "./proactiveRequest";
import { timeLimits, withTimeLimit } from "../client/api/timeouts";
import { privacyStore } from "../client/privacy/privacyStore";
import { defineStore } from "../client/store/store";
import type { ExcludedInFront, PavoChatCapture, ScreenFrame } from "../client/bridge/types";

export const PROACTIVE_TICK_MS = 15_000;

const tickStore = defineStore<{ tickMs: number }>(() => ({ tickMs: PROACTIVE_TICK_MS }));

/** Shortens the period so that tests need not wait 15 s for a tick; the timer starts over. */
export function setProactiveTickForTests(ms: number): void {
  tickStore.setState({ tickMs: ms });
}

/**
 * Offers the screen to the backend every 15 seconds; the backend decides whether to say anything.
 * Returns the function that stops the timer. A request already in flight is left to finish.
 */
export function startProactiveLoop(getToken: TokenProvider): () => void {
  const guard = new InFlightGuard();
  const tick = () => void runProactiveTick(getToken, guard);
  let timer = setInterval(tick, tickStore.getState().tickMs);
  const unsubscribe = tickStore.subscribe(() => {
    clearInterval(timer);
    timer = setInterval(tick, tickStore.getState().tickMs);
  });
  return () => {
    unsubscribe();
    clearInterval(timer);
  };
}

/** Unprompted looks are never taken while an app kept out of pictures is in front. */
function lookUnlessExcluded(capture: PavoChatCapture): Promise<ScreenFrame[] | ExcludedInFront> {
  return capture.framesUnlessExcludedInFront ? capture.framesUnlessExcludedInFront() : capture.frames();
}

/** One tick. Skipped ticks do nothing at all; slow requests make later ticks skip, never queue. */
export async function runProactiveTick(
  getToken: TokenProvider,
  guard: Pick<InFlightGuard, "acquire" | "release">,
): Promise<void> {
  if (conversationStore.getState().sendStatus === "sending") return;
  if (avatarSpeechStore.getState().talkingCount > 0) return;
  if (!guard.acquire()) return;

  const controller = beginProactiveRequest();
  const { signal } = controller;
  try {
    const capture = window.pavoChatCapture;
    if (!capture) return;
    // A capture that never ends would hold the guard and stop every later tick.
    const looked = await withTimeLimit("capture", timeLimits().captureMs, undefined, () => lookUnlessExcluded(capture));
    if (signal.aborted) return;
    if (!Array.isArray(looked)) {
      console.info(`[proactive] tick sent nothing: ${looked.excludedApp} is in front`);
      return;
    }
    const frames = looked;
    if (!frames || frames.length === 0) return;
    privacyStore.getState().noteLook(frames, "proactive");

    const { isMuted, voiceVolume } = settingsStore.getState();
    const answer = await respondProactive(getToken, frames, !isMuted && voiceVolume > 0, signal);
    if (signal.aborted) return;
    if (answer.didRespond !== true) {
      console.debug("[proactive] judge declined", answer.proactiveJudge);
      return;
    }

    const text = answerText(answer);
    if (text !== "") conversationStore.getState().append(newMessage("assistant", "proactive", text));
    if (answer.audio) {
      const speech = avatarSpeechStore.getState();
      playLatestAudio(answer.audio, { onStart: speech.incTalking, onEnd: speech.decTalking, onMouth: speech.setMouth });
    }
  } catch (error) {
    if (!signal.aborted) console.warn("[proactive] tick failed", error);
  } finally {
    endProactiveRequest(controller);
    guard.release();
  }
}
