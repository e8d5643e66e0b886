// While a send prepares its request (capture, form, the request leaving) the page draws as little
// as it can. On software GL every frame of the page is composited in full, about 20 ms of CPU,
// and on two cores the capture's grab and encode would otherwise share the cores with it.
//  - The avatar skips its frames until the request has left.
//  - The send's own change of the view (the user's bubble, the thinking indicator, the cleared
//    field) is shown in one frame once the request has left, at most a few frames after Enter.

import { useStore } from "zustand";
import { defineStore } from "../client/store/store";

type Listener = () => void;

/** A hold that any number of holders take and release; it lasts while one of them holds it. */
function defineHold(defaultLongestMs: number) {
  const store = defineStore<{ holds: number }>(() => ({ holds: 0 }));
  const held = () => store.getState().holds > 0;
  const onChange = (listener: Listener) =>
    store.subscribe((state, previous) => {
      if (state.holds > 0 !== previous.holds > 0) listener();
    });
  const hold = (longestMs = defaultLongestMs) => {
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      clearTimeout(timer);
      // A hold from before a test's reset ends without going below none.
      store.setState((state) => ({ holds: Math.max(0, state.holds - 1) }));
    };
    const timer = setTimeout(release, longestMs);
    store.setState((state) => ({ holds: state.holds + 1 }));
    return release;
  };
  return { store, held, onChange, hold };
}

/** A hold lasts at most this long, so a capture that hangs never freezes the character. */
export const LONGEST_HOLD_MS = 400;

/** The send's change of the view waits at most this long: three frames at 60 Hz. */
export const LONGEST_VIEW_HOLD_MS = 50;

const animationHold = defineHold(LONGEST_HOLD_MS);
const viewHold = defineHold(LONGEST_VIEW_HOLD_MS);

/** True while some send holds the animation frames. */
export const animationFramesHeld: () => boolean = animationHold.held;

/** Calls `listener` whenever the hold starts or ends; returns the unsubscribe. */
export const onAnimationFrameHold: (listener: Listener) => () => void = animationHold.onChange;

/** Holds the animation frames until the returned release is called (once is enough) or time runs out. */
export const holdAnimationFrames: (longestMs?: number) => () => void = animationHold.hold;

let longestViewHoldMs = LONGEST_VIEW_HOLD_MS;

/** Holds the send's change of the view until the returned release is called or time runs out. */
export function holdSendView(): () => void {
  return viewHold.hold(longestViewHoldMs);
}

/** Sets how long a send may hold its view; 0 shows it at once, as a benchmark's comparison. */
export function setSendViewHoldForTests(longestMs: number): void {
  longestViewHoldMs = longestMs;
}

/** True while a send holds its change of the view; re-renders when that ends. */
export function useSendViewHeld(): boolean {
  return useStore(viewHold.store, (state) => state.holds > 0);
}
