import type { TokenProvider } from "../../client/api";
import { getRendererConfig } from "../../client/config/rendererConfig";
import { toPcm16 } from "./wav";

export const STREAM_NO_SESSION = "認証セッションがありません。";
export const STREAM_FINISH_TIMEOUT_MS = 5000;
const FINALIZE_MESSAGE = JSON.stringify({ type: "finalize" });

/** One utterance's streaming transcription: audio goes out while the user is still speaking. */
export interface TranscriptionStream {
  sendAudio(frame: Float32Array): void;
  finish(): Promise<string>;
  abort(): void;
}

/** The streaming address: the backend's origin with the socket path, ws/wss by its scheme. */
export function streamUrl(backendApiUrl: string, token: string): string {
  const url = new URL("/api/transcribe/stream", backendApiUrl);
  url.protocol = url.protocol === "https:" || url.protocol === "wss:" ? "wss:" : "ws:";
  url.search = "";
  url.searchParams.set("token", token);
  return url.href;
}

function transcriptText(data: unknown): string | null {
  if (typeof data !== "string") return null;
  let message: unknown;
  try {
    message = JSON.parse(data);
  } catch {
    return null;
  }
  if (typeof message !== "object" || message === null) return null;
  const { type, text } = message as { type?: unknown; text?: unknown };
  return type === "transcript" && typeof text === "string" && text !== "" ? text : null;
}

/**
 * Returns at once and connects in the background. Frames sent before the socket opens are queued,
 * so nothing said while the token is fetched or the socket connects is lost.
 */
export function createTranscriptionStream(getToken: TokenProvider): TranscriptionStream {
  const startedAt = performance.now();
  let socket: WebSocket | null = null;
  let aborted = false;
  let finishing = false;
  let done = false;
  let error: Error | null = null;
  const queue: ArrayBuffer[] = [];
  const texts: string[] = [];
  let pending: { promise: Promise<string>; resolve: (text: string) => void; reject: (e: Error) => void } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const isOpen = () => socket !== null && socket.readyState === WebSocket.OPEN;
  const clearTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const closeSocket = () => {
    try {
      socket?.close();
    } catch {
      // Closing a socket that never connected can throw; it is being dropped either way.
    }
  };

  const fail = (reason: unknown) => {
    if (done || aborted || error) return;
    error = reason instanceof Error ? reason : new Error(String(reason));
    clearTimer();
    pending?.reject(error);
    closeSocket();
  };

  const open = async () => {
    const token = await getToken();
    if (!token) throw new Error(STREAM_NO_SESSION);
    if (aborted || error) return;
    const ws = new WebSocket(streamUrl(getRendererConfig().backendApiUrl, token));
    ws.binaryType = "arraybuffer";
    socket = ws;
    ws.onopen = () => {
      if (aborted || error) return;
      for (const message of queue) ws.send(message);
      queue.length = 0;
      if (finishing) ws.send(FINALIZE_MESSAGE);
    };
    ws.onmessage = (event: MessageEvent) => {
      const text = transcriptText(event.data);
      if (text !== null) texts.push(text);
    };
    ws.onclose = (event: CloseEvent) => {
      if (aborted || error || done) return;
      if (finishing && event.code === 1000) {
        done = true;
        clearTimer();
        const text = texts.join("");
        console.info(`[timing] transcribe.stream.total ${Math.round(performance.now() - startedAt)}ms`);
        pending?.resolve(text);
        return;
      }
      const reason = event.reason ? `, ${event.reason}` : "";
      fail(new Error(`stream closed unexpectedly (code=${event.code}${reason})`));
    };
    ws.onerror = () => fail(new Error("stream connection error"));
  };
  open().catch(fail);

  return {
    sendAudio(frame) {
      if (aborted || error || finishing) return;
      const message = toPcm16(frame);
      if (isOpen()) socket!.send(message);
      else queue.push(message);
    },
    finish() {
      if (error) return Promise.reject(error);
      if (aborted) return Promise.reject(new Error("stream aborted"));
      if (pending) return pending.promise;
      finishing = true;
      let resolve!: (text: string) => void;
      let reject!: (e: Error) => void;
      const promise = new Promise<string>((res, rej) => {
        resolve = res;
        reject = rej;
      });
      pending = { promise, resolve, reject };
      if (isOpen()) socket!.send(FINALIZE_MESSAGE);
      timer = setTimeout(() => fail(new Error("stream finish timeout")), STREAM_FINISH_TIMEOUT_MS);
      return promise;
    },
    abort() {
      if (aborted) return;
      aborted = true;
      clearTimer();
      queue.length = 0;
      if (!done && !error) pending?.reject(new Error("stream aborted"));
      closeSocket();
    },
  };
}
