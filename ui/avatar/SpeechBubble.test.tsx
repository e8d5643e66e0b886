import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { conversationStore, newMessage } from "../../conversation/conversationStore";
import { SpeechBubble, bubbleDurationMs } from "./SpeechBubble";

const answer = (text: string) =>
  act(() =>
    conversationStore.setState((s) => ({ messages: [...s.messages, newMessage("assistant", "manual", text)] })),
  );
const bubble = () => document.querySelector(".speech-bubble");
const isShown = () => bubble()?.classList.contains("speech-bubble-visible") ?? false;

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("speech bubble", () => {
  it.each([
    [20, 4_800],
    [50, 7_500],
    [99, 11_910],
    [100, 12_000],
    [400, 12_000],
  ])("keeps %i characters for %i ms", (length, ms) => {
    expect(bubbleDurationMs("あ".repeat(length))).toBe(ms);
  });

  it("counts UTF-16 code units", () => {
    // One emoji outside the basic plane is two code units.
    expect(bubbleDurationMs("😀")).toBe(3_180);
  });

  it("ignores the answer present at mount and fades a new one after its time", () => {
    answer("古い答え");
    render(<SpeechBubble />);
    expect(bubble()).toBeNull();
    // A user message is not an answer.
    act(() => conversationStore.setState((s) => ({ messages: [...s.messages, newMessage("user", "manual", "質問")] })));
    expect(bubble()).toBeNull();

    answer("あ".repeat(50));
    expect(bubble()?.textContent).toBe("あ".repeat(50));
    expect(isShown()).toBe(true);
    expect(bubble()?.getAttribute("aria-live")).toBe("polite");
    act(() => {
      vi.advanceTimersByTime(7_499);
    });
    expect(isShown()).toBe(true);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(isShown()).toBe(false);
    // The text stays in place, invisible, until the next answer.
    expect(bubble()?.textContent).toBe("あ".repeat(50));
  });

  it("restarts the timer for a second answer", () => {
    render(<SpeechBubble />);
    answer("あ".repeat(50));
    act(() => {
      vi.advanceTimersByTime(2_000);
    });
    answer("い".repeat(20));
    expect(bubble()?.textContent).toBe("い".repeat(20));
    // The first answer's timer would have fired at 7.5 s; the second runs its own 4.8 s.
    act(() => {
      vi.advanceTimersByTime(4_799);
    });
    expect(isShown()).toBe(true);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(isShown()).toBe(false);
  });
});
