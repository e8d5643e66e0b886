import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import { setRendererConfig } from "../../client/config/rendererConfig";
import { FakeWebSocket, lastSocket } from "../testing/fakeWebSocket";
import { isHallucination, normalizeTranscript, transcribeSegment } from "./transcribeSegment";
import {
  createTranscriptionStream,
  STREAM_FINISH_TIMEOUT_MS,
  streamUrl,
  type TranscriptionStream,
} from "./transcriptionStream";
import { encodeWav } from "./wav";

const token = async () => "tok en/1";
const frame = (value: number, length = 4) => new Float32Array(length).fill(value);
const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

let fetchMock: ReturnType<typeof vi.fn>;
let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;
let info: MockInstance<typeof console.info>;

beforeEach(() => {
  FakeWebSocket.instances = [];
  vi.stubGlobal("WebSocket", FakeWebSocket);
  setRendererConfig({
    backendApiUrl: "http://127.0.0.1:8787/base/",
    webAppUrl: "",
    supabaseUrl: "http://a",
    supabasePublishableKey: "k",
  });
  fetchMock = vi.fn(async () => new Response(JSON.stringify({ text: "バッチ" }), { status: 200 }));
  vi.stubGlobal("fetch", fetchMock);
  warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
  error = vi.spyOn(console, "error").mockImplementation(() => undefined);
  info = vi.spyOn(console, "info").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function openedStream(): Promise<[TranscriptionStream, FakeWebSocket]> {
  const stream = createTranscriptionStream(token);
  await settle();
  const socket = lastSocket();
  socket.serverOpen();
  return [stream, socket];
}

describe("streamUrl", () => {
  it.each([
    ["http://127.0.0.1:8787", "ws://127.0.0.1:8787/api/transcribe/stream?token=a+b%2Fc"],
    ["https://api.example/v1/x?q=1", "wss://api.example/api/transcribe/stream?token=a+b%2Fc"],
  ])("%s", (base, expected) => {
    expect(streamUrl(base, "a b/c")).toBe(expected);
  });
});

describe("createTranscriptionStream", () => {
  it("queues frames until the socket opens, then sends them in order followed by finalize", async () => {
    const stream = createTranscriptionStream(token);
    stream.sendAudio(frame(0.5));
    stream.sendAudio(frame(-1));
    const result = stream.finish();
    stream.sendAudio(frame(1)); // after finish: ignored
    await settle();
    const socket = lastSocket();
    expect(socket.url).toBe("ws://127.0.0.1:8787/api/transcribe/stream?token=tok+en%2F1");
    expect(socket.sent).toEqual([]);
    socket.serverOpen();
    expect(socket.audio.map((a) => a[0])).toEqual([16383, -32768]);
    expect(socket.sent.at(-1)).toBe('{"type":"finalize"}');
    expect(socket.sent).toHaveLength(3);

    socket.serverSend(JSON.stringify({ type: "transcript", text: "こんにちは" }));
    socket.serverSend(JSON.stringify({ type: "transcript", text: "" }));
    socket.serverSend(JSON.stringify({ type: "partial", text: "無視" }));
    socket.serverSend("not json");
    socket.serverSend(new ArrayBuffer(4));
    socket.serverSend(JSON.stringify({ type: "transcript", text: "世界" }));
    socket.serverClose(1000);
    await expect(result).resolves.toBe("こんにちは世界");
    expect(info.mock.calls[0]![0]).toMatch(/^\[timing\] transcribe\.stream\.total \d+ms$/);
  });

  it("sends frames at once while open, and finalize when finish is called", async () => {
    const [stream, socket] = await openedStream();
    stream.sendAudio(frame(0.25, 512));
    expect(socket.sent[0]).toBeInstanceOf(ArrayBuffer);
    expect((socket.sent[0] as ArrayBuffer).byteLength).toBe(1024);
    const result = stream.finish();
    expect(socket.texts).toEqual(['{"type":"finalize"}']);
    socket.serverClose(1000);
    await expect(result).resolves.toBe("");
  });

  it.each([
    [
      "a close with 1000 before finish",
      (s: FakeWebSocket) => s.serverClose(1000),
      "stream closed unexpectedly (code=1000)",
    ],
    [
      "a close with another code and a reason",
      (s: FakeWebSocket) => s.serverClose(1008, "too long"),
      "stream closed unexpectedly (code=1008, too long)",
    ],
    ["a socket error", (s: FakeWebSocket) => s.serverError(), "stream connection error"],
  ])("fails on %s; finish then rejects with the recorded error", async (_name, event, message) => {
    const [stream, socket] = await openedStream();
    stream.sendAudio(frame(0.1));
    event(socket);
    await expect(stream.finish()).rejects.toThrow(message);
    // A failed stream sends nothing more.
    stream.sendAudio(frame(0.1));
    expect(socket.audio).toHaveLength(1);
  });

  it("fails a pending finish on a close with another code", async () => {
    const [stream, socket] = await openedStream();
    const result = stream.finish();
    socket.serverClose(1011, "");
    await expect(result).rejects.toThrow("stream closed unexpectedly (code=1011)");
    expect(socket.closeCalls).toBe(1);
  });

  it("times out 5000 ms after finish when the server never closes; a late close changes nothing", async () => {
    vi.useFakeTimers();
    const stream = createTranscriptionStream(token);
    await vi.advanceTimersByTimeAsync(0);
    lastSocket().serverOpen();
    const result = stream.finish();
    const outcome = result.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(STREAM_FINISH_TIMEOUT_MS - 1);
    lastSocket().serverSend(JSON.stringify({ type: "transcript", text: "遅い" }));
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe("stream finish timeout");
    lastSocket().serverClose(1000);
    expect(info).not.toHaveBeenCalled();
  });

  it("fails without a token and never opens a socket", async () => {
    const stream = createTranscriptionStream(async () => null);
    stream.sendAudio(frame(0.1));
    await settle();
    expect(FakeWebSocket.instances).toHaveLength(0);
    await expect(stream.finish()).rejects.toThrow("認証セッションがありません。");
  });

  it("abort fails a pending finish, closes the socket once, and later events change nothing", async () => {
    const [stream, socket] = await openedStream();
    const result = stream.finish();
    stream.abort();
    stream.abort();
    await expect(result).rejects.toThrow("stream aborted");
    await expect(stream.finish()).rejects.toThrow("stream aborted");
    expect(socket.closeCalls).toBe(1);
    socket.serverClose(1000);
    expect(info).not.toHaveBeenCalled();
  });

  it("aborted while the token is fetched: no socket is ever opened", async () => {
    const stream = createTranscriptionStream(token);
    stream.abort();
    await settle();
    expect(FakeWebSocket.instances).toHaveLength(0);
  });
});

describe("normalizeTranscript and isHallucination", () => {
  it("removes white space and the listed punctuation wherever it stands", () => {
    expect(normalizeTranscript(" 「こん\u3000にちは」、（世界）！？…・〜~.,!?()\uFEFF\u00A0")).toBe("こんにちは世界");
  });

  it.each([
    ["ご視聴ありがとうございました", true],
    ["ご視聴ありがとうございました。", true],
    [" ご清聴 ありがとう ございました！", true],
    ["（チャンネル登録お願いします）", true],
    ["「チャンネル登録よろしくお願いします」", true],
    ["字幕は視聴者によって作成されました…", true],
    ["今日はご視聴ありがとうございました", false],
    ["ご視聴ありがとうございましたね", false],
    ["こんにちは", false],
  ])("%s → %s", (text, expected) => {
    expect(isHallucination(text)).toBe(expected);
  });
});

describe("transcribeSegment", () => {
  const wav = encodeWav([new Float32Array(16)], 16000);

  async function streamThatYields(text: string | Error): Promise<[TranscriptionStream, FakeWebSocket]> {
    const [stream, socket] = await openedStream();
    const close = () => {
      if (text instanceof Error) socket.serverClose(1011, text.message);
      else {
        socket.serverSend(JSON.stringify({ type: "transcript", text }));
        socket.serverClose(1000);
      }
    };
    const finish = stream.finish.bind(stream);
    stream.finish = () => {
      const result = finish();
      close();
      return result;
    };
    return [stream, socket];
  }

  it("prefers the stream's text, trimmed, and makes no batch request", async () => {
    const [stream] = await streamThatYields("\u3000 こんにちは。 \n");
    await expect(transcribeSegment(wav, stream, token)).resolves.toBe("こんにちは。");
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("falls back to the batch upload when the stream yields only white space", async () => {
    const [stream] = await streamThatYields(" \u3000");
    await expect(transcribeSegment(wav, stream, token)).resolves.toBe("バッチ");
    expect(warn).toHaveBeenCalledWith("[voice] streaming transcribe returned empty, falling back to batch");
    const [url, init] = fetchMock.mock.calls[0] as [string, RequestInit];
    expect(url).toBe("http://127.0.0.1:8787/api/transcribe");
    const audio = (init.body as FormData).get("audio") as File;
    expect([audio.name, audio.type, audio.size]).toEqual(["voice.wav", "audio/wav", wav.size]);
  });

  it("falls back to the batch upload when the stream fails, and aborts the stream", async () => {
    const [stream, socket] = await streamThatYields(new Error("boom"));
    await expect(transcribeSegment(wav, stream, token)).resolves.toBe("バッチ");
    expect(warn.mock.calls[0]![0]).toBe("[voice] streaming transcribe failed, falling back to batch");
    expect(String(warn.mock.calls[0]![1])).toContain("stream closed unexpectedly (code=1011, boom)");
    expect(socket.closeCalls).toBeGreaterThan(0);
  });

  it("without a stream uses the batch upload", async () => {
    await expect(transcribeSegment(wav, null, token)).resolves.toBe("バッチ");
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(warn).not.toHaveBeenCalled();
  });

  it.each([
    [
      "a failed batch request",
      () => new Response(JSON.stringify({ error: "engine down" }), { status: 502 }),
      "engine down",
    ],
    ["an answer without a string text", () => new Response(JSON.stringify({ text: 3 }), { status: 200 }), "no text"],
  ])("yields nothing and logs on %s", async (_name, answer, message) => {
    fetchMock.mockImplementation(async () => answer());
    await expect(transcribeSegment(wav, null, token)).resolves.toBeNull();
    expect(error.mock.calls[0]![0]).toBe("[voice] transcribe failed");
    expect(String(error.mock.calls[0]![1])).toContain(message);
  });

  it("yields nothing and logs when there is no access token", async () => {
    await expect(transcribeSegment(wav, null, async () => null)).resolves.toBeNull();
    expect(error.mock.calls[0]![0]).toBe("[voice] transcribe failed");
  });

  it.each([
    ["", null, false],
    ["123、456。!", null, false],
    ["ご視聴ありがとうございました！", null, true],
    ["今日もご視聴ありがとうございました", "今日もご視聴ありがとうございました", false],
    ["  abc 1 ", "abc 1", false],
  ])("batch text %j → %j (hallucination logged: %s)", async (text, expected, logged) => {
    fetchMock.mockImplementation(async () => new Response(JSON.stringify({ text }), { status: 200 }));
    await expect(transcribeSegment(wav, null, token)).resolves.toBe(expected);
    expect(info.mock.calls.some((c: unknown[]) => c[0] === "[voice] dropped hallucination:")).toBe(logged);
    expect(error).not.toHaveBeenCalled();
  });
});
