import { cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { DEFAULT_TIME_LIMITS, setTimeLimitsForTests } from "../../client/api/timeouts";
import { setRendererConfig } from "../../client/config/rendererConfig";
import type { ScreenFrame } from "../../client/bridge/types";
import { setConversationTokenProvider } from "../../conversation/conversationController";
import { conversationStore } from "../../conversation/conversationStore";
import { ChatView } from "./ChatView";

/**
 * A backend on loopback that holds the first `hang` respond requests open forever and answers every
 * later one.
 */
async function startBackend(hang: number) {
  const held: ServerResponse[] = [];
  let seen = 0;
  const server = createServer((request, response) => {
    // Answered on arrival: the request body does not matter here.
    request.resume();
    seen += 1;
    if (seen <= hang) {
      held.push(response);
      return;
    }
    response.writeHead(200, { "Content-Type": "application/json" });
    response.end(JSON.stringify({ text: "おかえり" }));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

const frame: ScreenFrame = {
  imageBytes: new Uint8Array([1, 2, 3]),
  mimeType: "image/jpeg",
  capturedAt: "2026-01-01T00:00:00Z",
};

let closeBackend: (() => Promise<void>) | null = null;

beforeEach(() => {
  setConversationTokenProvider({ getToken: async () => "token" });
  // Short limits stand in for the minute and the ten seconds, so nothing here waits for long.
  setTimeLimitsForTests({ answerMs: 300, captureMs: 300 });
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(async () => {
  cleanup();
  delete window.pavoChatCapture;
  await closeBackend?.();
  closeBackend = null;
});

describe("a send that never gets an answer", () => {
  it.each([
    ["the backend accepts the request and never answers", 1, 0],
    ["the screen capture never finishes", 0, 1],
  ])(
    "fails when %s, and もう一度送る sends again",
    async (_case, hungRequests, hungCaptures) => {
      const backend = await startBackend(hungRequests);
      closeBackend = backend.close;
      setRendererConfig({
        backendApiUrl: backend.url,
        webAppUrl: "",
        supabaseUrl: "http://a",
        supabasePublishableKey: "k",
      });
      let captures = 0;
      window.pavoChatCapture = {
        frames: () =>
          ++captures <= hungCaptures ? new Promise<ScreenFrame[]>(() => undefined) : Promise.resolve([frame]),
      };

      const statuses: string[] = [];
      const unsubscribe = conversationStore.subscribe((state, previous) => {
        if (state.sendStatus !== previous.sendStatus) statuses.push(state.sendStatus);
      });
      onTestFinished(unsubscribe);

      const user = userEvent.setup();
      render(<ChatView />);
      await user.type(screen.getByRole("textbox"), "ただいま{Enter}");

      const failed = await screen.findByRole("alert", {}, { timeout: 10_000 });
      expect(failed.textContent).toContain("送れなかったみたい");
      expect(statuses).toEqual(["sending", "error"]);
      expect(screen.queryByRole("status", { name: "AIが応答を考えています" })).toBeNull();
      expect(console.error).toHaveBeenCalledWith(
        "[chat] manual send failed",
        expect.objectContaining({ name: "TimeoutError" }),
      );
      // The input is free again: with text typed, the send button works.
      await user.type(screen.getByRole("textbox"), "x");
      expect((screen.getByRole("button", { name: "送信" }) as HTMLButtonElement).disabled).toBe(false);

      // The retry gets the real limits, so a slow machine cannot fail it by accident.
      setTimeLimitsForTests(DEFAULT_TIME_LIMITS);
      await user.click(screen.getByRole("button", { name: "もう一度送る" }));
      expect(await screen.findByText("おかえり", {}, { timeout: 10_000 })).toBeTruthy();
      await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
      expect(statuses).toEqual(["sending", "error", "sending", "done"]);
      expect(screen.getAllByText("ただいま")).toHaveLength(2);
    },
    30_000,
  );
});
