import { describe, expect, it } from "vitest";
import { abortSlot, defineStore, resetAllStores } from "./store";

interface CounterState {
  count: number;
  work: AbortController | null;
  bump: () => void;
}

const released: AbortController[] = [];
const counter = defineStore<CounterState>(
  (set) => ({ count: 0, work: null, bump: () => set((s) => ({ count: s.count + 1 })) }),
  (state) => {
    if (state.work) released.push(state.work);
  },
);
const slot = abortSlot(counter, "work");

describe("resetAllStores", () => {
  it("brings back the first values, actions included, after letting go of what the state held", () => {
    counter.getState().bump();
    const work = slot.claim();
    counter.setState({ bump: () => undefined });
    resetAllStores();
    expect(released).toEqual([work]);
    expect(counter.getState()).toMatchObject({ count: 0, work: null });
    counter.getState().bump();
    expect(counter.getState().count).toBe(1);
  });
});

describe("abortSlot", () => {
  it("lets the newest claim hold the slot, and an older one free nothing", () => {
    const first = slot.claim();
    const second = slot.claim();
    expect([first.signal.aborted, second.signal.aborted]).toEqual([true, false]);
    slot.release(first);
    expect(counter.getState().work).toBe(second);
    slot.release(second);
    expect(counter.getState().work).toBeNull();

    const third = slot.claim();
    slot.abort();
    expect(third.signal.aborted).toBe(true);
    expect(counter.getState().work).toBeNull();
  });
});
