// While a send prepares its request (capture, form, the request leaving) the avatar skips its
// frames: on software GL each frame is tens of milliseconds of the UI thread, and the capture's
// answer and the request would otherwise queue behind them.

type Listener = () => void;

const listeners = new Set<Listener>();
let holds = 0;

/** A hold lasts at most this long, so a capture that hangs never freezes the character. */
export const LONGEST_HOLD_MS = 400;

/** True while some send holds the animation frames. */
export function animationFramesHeld(): boolean {
  return holds > 0;
}

/** Calls `listener` whenever the hold starts or ends; returns the unsubscribe. */
export function onAnimationFrameHold(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function notify(): void {
  for (const listener of [...listeners]) listener();
}

/** Holds the animation frames until the returned release is called (once is enough) or time runs out. */
export function holdAnimationFrames(longestMs = LONGEST_HOLD_MS): () => void {
  let released = false;
  const release = () => {
    if (released) return;
    released = true;
    clearTimeout(timer);
    holds -= 1;
    if (holds === 0) notify();
  };
  const timer = setTimeout(release, longestMs);
  holds += 1;
  if (holds === 1) notify();
  return release;
}
