// While a send prepares its request (capture, form, the request leaving) the avatar skips its
// frames: on software GL each frame is tens of milliseconds of the UI thread, and the capture's
// answer and the request would otherwise queue behind them.

import { defineStore } from "../client/store/store";

type Listener = () => void;

/** Holds not yet released. */
const frameHoldStore = defineStore<{ holds: number }>(() => ({ holds: 0 }));

/** A hold lasts at most this long, so a capture that hangs never freezes the character. */
export const LONGEST_HOLD_MS = 400;

/** True while some send holds the animation frames. */
export function animationFramesHeld(): boolean {
  return frameHoldStore.getState().holds > 0;
}

/** Calls `listener` whenever the hold starts or ends; returns the unsubscribe. */
export function onAnimationFrameHold(listener: Listener): () => void {
  return frameHoldStore.subscribe((state, previous) => {
    if (state.holds > 0 !== previous.holds > 0) listener();
  });
}

/** Holds the animation frames until the returned release is called (once is enough) or time runs out. */
export function holdAnimationFrames(longestMs = LONGEST_HOLD_MS): () => void {
  let released = false;
  const release = () => {
    if (released) return;
    released = true;
    clearTimeout(timer);
    // A hold from before a test's reset ends without going below none.
    frameHoldStore.setState((state) => ({ holds: Math.max(0, state.holds - 1) }));
  };
  const timer = setTimeout(release, longestMs);
  frameHoldStore.setState((state) => ({ holds: state.holds + 1 }));
  return release;
}
