import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setRendererConfig } from "../../client/config/rendererConfig";
import type { ScreenFrame } from "../../client/bridge/types";
import { abortManualSend, setConversationTokenProvider } from "../../conversation/conversationController";
import { conversationStore } from "../../conversation/conversationStore";
import { LONGEST_VIEW_HOLD_MS } from "../../conversation/frameHold";
import { ChatView } from "./ChatView";

const frame: ScreenFrame = {
  imageBytes: new Uint8Array([1, 2, 3]),
  mimeType: "image/jpeg",
  capturedAt: "2026-01-01T00:00:00Z",
};

// What the page shows: the user's bubbles, the thinking indicator and the field's text.
function shown() {
  return {
    bubbles: Array.from(document.querySelectorAll(".bubble-user")).map((b) => b.textContent),
    thinking: screen.queryByRole("status", { name: "AIが応答を考えています" }) !== null,
    field: (screen.getByRole("textbox") as HTMLTextAreaElement).value,
  };
}

let sent: Array<{ at: ReturnType<typeof shown> }>;

beforeEach(() => {
  setRendererConfig({
    backendApiUrl: "http://127.0.0.1:9",
    webAppUrl: "",
    supabaseUrl: "http://a",
    supabasePublishableKey: "k",
  });
  setConversationTokenProvider({ getToken: async () => "token" });
  sent = [];
  // The request never answers; what the page showed when it left is kept.
  vi.stubGlobal(
    "fetch",
    vi.fn(() => {
      sent.push({ at: shown() });
      return new Promise(() => undefined);
    }),
  );
  vi.spyOn(console, "log").mockImplementation(() => undefined);
});
afterEach(() => {
  abortManualSend();
  cleanup();
  vi.unstubAllGlobals();
  delete window.pavoChatCapture;
});

describe("the view's change for a send", () => {
  it("shows the bubble, the thinking indicator and the cleared field together once the request has left", async () => {
    let answerCapture!: (frames: ScreenFrame[]) => void;
    window.pavoChatCapture = { frames: () => new Promise((resolve) => (answerCapture = resolve)) };
    render(<ChatView />);
    await userEvent.type(screen.getByRole("textbox"), "こんにちは{Enter}");

    // The message is in the log at once; the page still shows what it showed at Enter.
    expect(conversationStore.getState().messages.map((m) => m.text)).toEqual(["こんにちは"]);
    expect(conversationStore.getState().sendStatus).toBe("sending");
    expect(shown()).toEqual({ bubbles: [], thinking: false, field: "こんにちは" });

    answerCapture([frame]);
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]!.at).toEqual({ bubbles: [], thinking: false, field: "こんにちは" });
    await waitFor(() => expect(shown()).toEqual({ bubbles: ["こんにちは"], thinking: true, field: "" }));
  });

  it("waits for a slow capture no longer than its limit", async () => {
    let askedAt = 0;
    window.pavoChatCapture = {
      frames: () => {
        askedAt = performance.now();
        return new Promise(() => undefined);
      },
    };
    render(<ChatView />);
    await userEvent.type(screen.getByRole("textbox"), "遅い{Enter}");
    await waitFor(() => expect(shown()).toEqual({ bubbles: ["遅い"], thinking: true, field: "" }));
    expect(performance.now() - askedAt).toBeGreaterThanOrEqual(LONGEST_VIEW_HOLD_MS - 5);
    expect(sent).toHaveLength(0);
  });
});
