import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setRendererConfig } from "../config/rendererConfig";
import type { ScreenFrame } from "../bridge/types";
import {
  fetchSettings,
  NO_SESSION_ERROR,
  requireToken,
  respondManual,
  respondProactive,
  tokenAhead,
  transcribeAudio,
  updateSettings,
} from "./apiClient";
import { resetAllStores } from "../store/store";

type FetchArgs = [string, RequestInit];
let fetchMock: ReturnType<typeof vi.fn>;
let logs: string[];

function useBackend(backendApiUrl: string): void {
  setRendererConfig({ backendApiUrl, webAppUrl: "", supabaseUrl: "http://a", supabasePublishableKey: "k" });
}

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

const frame = (bytes: number[], mimeType = "image/jpeg"): ScreenFrame => ({
  imageBytes: new Uint8Array(bytes),
  mimeType,
  capturedAt: "2026-01-01T00:00:00.000Z",
});

const token = async () => "tok-123";

beforeEach(() => {
  useBackend("https://api.selka.example");
  fetchMock = vi.fn(async () => json({ text: "hi" }));
  vi.stubGlobal("fetch", fetchMock);
  logs = [];
  vi.spyOn(console, "log").mockImplementation((line: string) => {
    logs.push(line);
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

function lastRequest(): { url: string; init: RequestInit; form: FormData } {
  const [url, init] = fetchMock.mock.calls.at(-1) as FetchArgs;
  return { url, init, form: init.body as FormData };
}

/** jsdom's Blob has no arrayBuffer(), so the bytes are read the old way. */
function bytesOf(blob: Blob): Promise<number[]> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(Array.from(new Uint8Array(reader.result as ArrayBuffer)));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(blob);
  });
}

async function partsOf(form: FormData) {
  const parts = [];
  for (const [name, value] of form.entries()) {
    if (typeof value === "string") parts.push({ name, value });
    else parts.push({ name, file: value.name, type: value.type, bytes: await bytesOf(value) });
  }
  return parts;
}

describe("requireToken", () => {
  it.each([null, undefined, ""])("fails without a session (%s)", async (value) => {
    await expect(requireToken(async () => value)).rejects.toThrow(NO_SESSION_ERROR);
  });

  it("passes the provider's own failure through", async () => {
    const failure = new Error("Invalid Refresh Token");
    await expect(requireToken(() => Promise.reject(failure))).rejects.toBe(failure);
  });
});

describe("respond", () => {
  it("sends the frames, then the text, then the speech flag, with the bearer token", async () => {
    const answer = await respondManual(token, [frame([1, 2]), frame([3], "image/png")], "こんにちは", true);
    expect(answer).toEqual({ text: "hi" });
    const { url, init, form } = lastRequest();
    expect(url).toBe("https://api.selka.example/api/respond/manual");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ Authorization: "Bearer tok-123" });
    expect(await partsOf(form)).toEqual([
      { name: "screenImage", file: "screen-0.jpg", type: "image/jpeg", bytes: [1, 2] },
      { name: "screenImage", file: "screen-1.jpg", type: "image/png", bytes: [3] },
      { name: "text", value: "こんにちは" },
      { name: "synthesizeAudio", value: "true" },
    ]);
  });

  it("uses a token asked for ahead of the request, and fails with its error", async () => {
    const provider = vi.fn(token);
    const ahead = tokenAhead(provider);
    expect(provider).toHaveBeenCalledTimes(1);
    await respondManual(ahead, [frame([1])], "x", false);
    expect(lastRequest().init.headers).toEqual({ Authorization: "Bearer tok-123" });
    expect(provider).toHaveBeenCalledTimes(1);

    const none = tokenAhead(async () => null);
    // Nobody awaits it yet: a send that fails earlier reports its own error instead.
    await new Promise((resolve) => setTimeout(resolve, 0));
    await expect(respondManual(none, [frame([1])], "x", false)).rejects.toThrow(NO_SESSION_ERROR);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it("sends an empty text as an empty part", async () => {
    await respondManual(token, [frame([1])], "", false);
    expect(await partsOf(lastRequest().form)).toEqual([
      { name: "screenImage", file: "screen-0.jpg", type: "image/jpeg", bytes: [1] },
      { name: "text", value: "" },
      { name: "synthesizeAudio", value: "false" },
    ]);
  });

  it("sends no text part on a proactive request", async () => {
    await respondProactive(token, [frame([9])], false);
    const { url, form } = lastRequest();
    expect(url).toBe("https://api.selka.example/api/respond/proactive");
    expect(await partsOf(form)).toEqual([
      { name: "screenImage", file: "screen-0.jpg", type: "image/jpeg", bytes: [9] },
      { name: "synthesizeAudio", value: "false" },
    ]);
  });

  it("resolves the endpoint at the root of a base URL that has a path", async () => {
    useBackend("https://api.selka.example/v2/base/");
    await respondManual(token, [], "x", false);
    expect(lastRequest().url).toBe("https://api.selka.example/api/respond/manual");
  });

  it.each([
    ["a 401 with a JSON error", () => json({ error: "Unauthorized token" }, 401), "Unauthorized token"],
    ["a 500 without JSON", () => new Response("<html>oops</html>", { status: 500 }), "respond failed: 500"],
    ["a 502 with JSON but no error", () => json({ message: "bad" }, 502), "respond failed: 502"],
  ])("maps %s", async (_case, reply, message) => {
    fetchMock.mockImplementation(async () => reply());
    await expect(respondManual(token, [], "x", false)).rejects.toThrow(message);
  });

  it("fails with the parse error for a success body that is not JSON", async () => {
    fetchMock.mockImplementation(async () => new Response("not json", { status: 200 }));
    await expect(respondManual(token, [], "x", false)).rejects.toThrow(SyntaxError);
  });

  it("hands the speech's text over while the body streams in, and yields the same answer", async () => {
    const answer = { audio: { audioBase64: "UklGRiQA", audioMimeType: "audio/wav" }, didRespond: true, text: "やあ" };
    const body = new TextEncoder().encode(JSON.stringify(answer));
    let sent = 0;
    const pieces: string[] = [];
    const seenWhen: number[] = [];
    // Five bytes per read, so the multi-byte text and the base64 both arrive split.
    const stream = new ReadableStream<Uint8Array>({
      pull(controller) {
        if (sent >= body.length) return controller.close();
        controller.enqueue(body.slice(sent, sent + 5));
        sent += 5;
      },
    });
    fetchMock.mockImplementation(async () => new Response(stream, { status: 200 }));
    const sink = {
      push: (text: string) => {
        pieces.push(text);
        seenWhen.push(sent);
      },
      end: vi.fn(),
      abandon: vi.fn(),
    };
    await expect(respondManual(token, [], "x", true, undefined, { speech: sink })).resolves.toEqual(answer);
    expect(pieces.join("")).toBe("UklGRiQA");
    expect(sink.end).toHaveBeenCalledOnce();
    expect(Math.max(...seenWhen)).toBeLessThan(body.length);

    fetchMock.mockImplementation(async () => new Response('{"audio":{"audioBase64":"AAAA"}, oops', { status: 200 }));
    const broken = { push: vi.fn(), end: vi.fn(), abandon: vi.fn() };
    await expect(respondManual(token, [], "x", true, undefined, { speech: broken })).rejects.toThrow(SyntaxError);
  });

  it("writes the timing lines of one request with one run id; another request has its own", async () => {
    await respondManual(token, [], "x", false);
    await respondProactive(token, [], false);
    const pattern = /^\[timing:([0-9a-f]{8})\] (\S+) (\d+)ms$/;
    const parsed = logs.map((line) => line.match(pattern));
    expect(parsed.every(Boolean)).toBe(true);
    const ids = parsed.map((m) => m![1]);
    expect(parsed.map((m) => m![2])).toEqual([
      "respond.getToken",
      "respond.buildFormData",
      "respond.fetch./api/respond/manual",
      "respond.parseJson",
      "respond.total",
      "respond.getToken",
      "respond.buildFormData",
      "respond.fetch./api/respond/proactive",
      "respond.parseJson",
      "respond.total",
    ]);
    expect(new Set(ids.slice(0, 5)).size).toBe(1);
    expect(new Set(ids.slice(5)).size).toBe(1);
    expect(ids[0]).not.toBe(ids[5]);
  });

  it("writes only the token line when the provider yields nothing", async () => {
    await expect(respondManual(async () => null, [], "x", false)).rejects.toThrow(NO_SESSION_ERROR);
    expect(logs).toEqual([]);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("a request cancelled while waiting fails with the abort error and writes no fetch line", async () => {
    fetchMock.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => {
          init.signal!.addEventListener("abort", () => reject(init.signal!.reason));
        }),
    );
    const controller = new AbortController();
    const pending = respondManual(token, [], "x", false, controller.signal);
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalled());
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    expect(logs.some((line) => line.includes("respond.fetch."))).toBe(false);
    expect(logs.some((line) => line.includes("respond.total"))).toBe(false);
  });

  it("fails with the configuration error before boot", async () => {
    resetAllStores();
    await expect(respondManual(token, [], "x", false)).rejects.toThrow("RendererConfig is not initialized yet.");
  });
});

describe("transcription and settings", () => {
  it("sends one audio part named voice.wav", async () => {
    fetchMock.mockImplementation(async () => json({ text: "やあ" }));
    const wav = new Blob([new Uint8Array([82, 73, 70, 70])], { type: "audio/wav" });
    expect(await transcribeAudio(token, wav)).toEqual({ text: "やあ" });
    const { url, init, form } = lastRequest();
    expect([url, init.method, init.headers]).toEqual([
      "https://api.selka.example/api/transcribe",
      "POST",
      { Authorization: "Bearer tok-123" },
    ]);
    expect(await partsOf(form)).toEqual([
      { name: "audio", file: "voice.wav", type: "audio/wav", bytes: [82, 73, 70, 70] },
    ]);
  });

  it("reads the settings with a GET", async () => {
    fetchMock.mockImplementation(async () => json({ proactiveEnabled: false, characterType: "mao" }));
    expect(await fetchSettings(token)).toEqual({ proactiveEnabled: false, characterType: "mao" });
    const { url, init } = lastRequest();
    expect([url, init.method, init.headers, init.body]).toEqual([
      "https://api.selka.example/api/settings",
      "GET",
      { Authorization: "Bearer tok-123" },
      undefined,
    ]);
  });

  it("changes the settings with a PATCH of only the changed member", async () => {
    fetchMock.mockImplementation(async () => json({ ok: true }));
    expect(await updateSettings(token, { characterType: "haru" })).toEqual({ ok: true });
    const { url, init } = lastRequest();
    expect([url, init.method, init.headers, init.body]).toEqual([
      "https://api.selka.example/api/settings",
      "PATCH",
      { Authorization: "Bearer tok-123", "Content-Type": "application/json" },
      '{"characterType":"haru"}',
    ]);
  });

  it.each([
    ["transcribe", () => transcribeAudio(token, new Blob([])), "transcribe failed: 503"],
    ["settings fetch", () => fetchSettings(token), "settings fetch failed: 503"],
    ["settings update", () => updateSettings(token, { proactiveEnabled: true }), "settings update failed: 503"],
  ])("%s without a JSON error fails with its own prefix", async (_case, call, message) => {
    fetchMock.mockImplementation(async () => new Response("", { status: 503 }));
    await expect(call()).rejects.toThrow(message);
  });

  it("uses the backend's error text when it gives one", async () => {
    fetchMock.mockImplementation(async () => json({ error: "invalid characterType" }, 400));
    await expect(updateSettings(token, { characterType: "x" })).rejects.toThrow("invalid characterType");
  });

  it("passes the signal to the request", async () => {
    const controller = new AbortController();
    fetchMock.mockImplementation(
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => init.signal!.addEventListener("abort", () => reject(init.signal!.reason))),
    );
    const pending = fetchSettings(token, controller.signal);
    await vi.waitFor(() => expect(fetchMock).toHaveBeenCalled());
    expect(lastRequest().init.signal!.aborted).toBe(false);
    controller.abort();
    expect(lastRequest().init.signal!.aborted).toBe(true);
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
  });
});
