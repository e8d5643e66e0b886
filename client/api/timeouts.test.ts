import { createServer, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setRendererConfig } from "../config/rendererConfig";
import { fetchSettings, respondManual, respondProactive, transcribeAudio, updateSettings } from "./apiClient";

/**
 * A backend on loopback that accepts every request and never finishes it; with `headersFirst` it
 * sends a success status and then stalls in the body.
 */
async function startHungBackend(headersFirst = false) {
  const requests: string[] = [];
  const held: ServerResponse[] = [];
  const server = createServer((request, response) => {
    requests.push(`${request.method} ${request.url}`);
    request.resume();
    held.push(response);
    if (headersFirst) {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.write('{"text":');
    }
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

const token = async () => "tok";
const frames = [{ imageBytes: new Uint8Array([1, 2, 3]), mimeType: "image/jpeg", capturedAt: "2026-01-01T00:00:00Z" }];

let close: (() => Promise<void>) | null = null;

beforeEach(() => {
  vi.spyOn(console, "log").mockImplementation(() => undefined);
});
afterEach(async () => {
  vi.useRealTimers();
  await close?.();
  close = null;
});

/** Lets real I/O happen (the loopback server, the socket) while the fake clock stands still. */
const ioTurn = () => new Promise((resolve) => setImmediate(resolve));

async function useHungBackend(headersFirst = false) {
  const backend = await startHungBackend(headersFirst);
  close = backend.close;
  setRendererConfig({
    backendApiUrl: backend.url,
    webAppUrl: "",
    supabaseUrl: "http://a",
    supabasePublishableKey: "k",
  });
  return backend;
}

/** Starts an operation and tells whether it has settled, and how. */
function watch(promise: Promise<unknown>) {
  const state = { settled: false, error: undefined as unknown };
  promise.then(
    () => (state.settled = true),
    (error: unknown) => {
      state.settled = true;
      state.error = error;
    },
  );
  return state;
}

describe("time limits of backend requests", () => {
  it.each<[string, number, string, (signal?: AbortSignal) => Promise<unknown>]>([
    ["respondManual", 60_000, "POST /api/respond/manual", (s) => respondManual(token, frames, "hi", true, s)],
    ["respondProactive", 60_000, "POST /api/respond/proactive", (s) => respondProactive(token, frames, false, s)],
    [
      "transcribeAudio",
      60_000,
      "POST /api/transcribe",
      (s) => transcribeAudio(token, new Blob([new Uint8Array(44)]), s),
    ],
    ["fetchSettings", 10_000, "GET /api/settings", (s) => fetchSettings(token, s)],
    ["updateSettings", 10_000, "PATCH /api/settings", (s) => updateSettings(token, { proactiveEnabled: false }, s)],
  ])(
    "%s against a backend that never answers fails with a time-out after %i ms",
    async (_name, limitMs, request, run) => {
      const backend = await useHungBackend();
      vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
      const caller = new AbortController();
      const state = watch(run(caller.signal));
      while (backend.requests.length === 0) await ioTurn();
      expect(backend.requests).toEqual([request]);

      await vi.advanceTimersByTimeAsync(limitMs - 1);
      await ioTurn();
      expect(state.settled).toBe(false);

      await vi.advanceTimersByTimeAsync(1);
      while (!state.settled) await ioTurn();
      expect(state.error).toMatchObject({ name: "TimeoutError" });
      // The caller's own signal is untouched: a time-out is a failure, not a cancellation.
      expect(caller.signal.aborted).toBe(false);
    },
  );

  it("also ends an answer whose body stalls after the headers", async () => {
    await useHungBackend(true);
    const log = vi.mocked(console.log);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const state = watch(respondManual(token, frames, "hi", true));
    // The timing line of the arrived response shows that the headers are in.
    while (!log.mock.calls.some(([line]) => String(line).includes("respond.fetch./api/respond/manual"))) await ioTurn();
    await vi.advanceTimersByTimeAsync(60_000);
    while (!state.settled) await ioTurn();
    expect(state.error).toMatchObject({ name: "TimeoutError" });
  });

  it("still fails a cancelled request with the abort error, not a time-out", async () => {
    const backend = await useHungBackend();
    const caller = new AbortController();
    const pending = respondManual(token, frames, "hi", true, caller.signal);
    while (backend.requests.length === 0) await ioTurn();
    caller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
  });
});
