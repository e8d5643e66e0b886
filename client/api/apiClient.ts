import { getRendererConfig } from "../config/rendererConfig";
import type { ScreenFrame } from "../bridge/types";
import { logTiming, makeRunId } from "./timing";
import { AnswerSpeechScanner, type SpeechTextSink } from "./speechScanner";
import { timeLimits, withTimeLimit } from "./timeouts";

/** Yields the current access token, or nothing when nobody is signed in. Asked afresh per request. */
export type TokenProvider = () => Promise<string | null | undefined>;

export const NO_SESSION_ERROR = "認証セッションがありません。サインインし直してください。";

/** Synthesised speech of an answer; a missing or empty media type means "audio/wav". */
export interface SpeechAudio {
  audioBase64: string;
  audioMimeType?: string | null;
  text?: string | null;
}

export interface RespondAnswer {
  text?: string | null;
  audio?: SpeechAudio | null;
  /** False when the backend chose to stay silent on a proactive request. */
  didRespond?: boolean;
  /** The backend's reasoning for that choice; only logged. */
  proactiveJudge?: unknown;
}

export interface TranscriptionAnswer {
  text: string;
}

/** Settings that belong to the account and live on the backend (`/api/settings`). */
export interface ServerSettings {
  proactiveEnabled: boolean;
  characterType: string;
}

export type SettingsChange = Partial<ServerSettings>;

/** What a respond caller may follow as the request runs. */
export interface RespondOptions {
  /** Receives the speech's base64 text while the answer's body is still arriving. */
  speech?: SpeechTextSink;
  /** Called once the request has been handed to the network. */
  onSent?: () => void;
}

export async function requireToken(provider: TokenProvider): Promise<string> {
  const token = await provider();
  if (!token) throw new Error(NO_SESSION_ERROR);
  return token;
}

/** A token asked for ahead of its request, or the provider to ask when the request is made. */
export type TokenSource = TokenProvider | Promise<string>;

/**
 * Asks for the token now, so that it is ready when the request's pictures are. A send that fails
 * before it needs the token reports its own error, not this one, so the promise counts as handled.
 */
export function tokenAhead(provider: TokenProvider): Promise<string> {
  const token = requireToken(provider);
  token.catch(() => undefined);
  return token;
}

/** Every endpoint path starts with "/", so it lands at the root of the backend's origin. */
function endpoint(path: string): string {
  return new URL(path, getRendererConfig().backendApiUrl).href;
}

function authorization(token: string): Record<string, string> {
  return { Authorization: `Bearer ${token}` };
}

/** The backend's own message for a failed request, or the fallback with the status. */
async function failure(response: Response, fallbackPrefix: string): Promise<Error> {
  let body: unknown = null;
  try {
    body = await response.json();
  } catch {
    // A body that is not JSON carries no message of its own.
  }
  if (typeof body === "object" && body !== null) {
    const message = (body as { error?: unknown }).error;
    if (typeof message === "string" && message) return new Error(message);
  }
  return new Error(`${fallbackPrefix}${response.status}`);
}

/**
 * Reads the answer's body as it arrives, handing the speech's base64 text to `speech` on the way,
 * and then parses the whole body as JSON, exactly as Response.json() would.
 */
async function readStreamingAnswer(response: Response, speech: SpeechTextSink): Promise<RespondAnswer> {
  const scanner = new AnswerSpeechScanner(speech);
  if (!response.body) {
    scanner.finish();
    return (await response.json()) as RespondAnswer;
  }
  const reader = response.body.getReader();
  const parts: Uint8Array[] = [];
  let size = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      size += value.length;
      scanner.feed(value);
    }
  } finally {
    scanner.finish();
  }
  const body = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    body.set(part, at);
    at += part.length;
  }
  parts.length = 0;
  return JSON.parse(new TextDecoder().decode(body)) as RespondAnswer;
}

async function respond(
  tokenSource: TokenSource,
  path: string,
  frames: readonly ScreenFrame[],
  synthesizeAudio: boolean,
  text: string | undefined,
  signal: AbortSignal | undefined,
  { speech, onSent }: RespondOptions = {},
): Promise<RespondAnswer> {
  const runId = makeRunId();
  const requestStart = performance.now();

  let stepStart = requestStart;
  const token = await (typeof tokenSource === "function" ? requireToken(tokenSource) : tokenSource);
  logTiming(runId, "respond.getToken", stepStart);

  stepStart = performance.now();
  const form = new FormData();
  frames.forEach((frame, index) => {
    // The name always ends in ".jpg"; the part's own content type tells the real format.
    const image = new Blob([frame.imageBytes as BlobPart], { type: frame.mimeType });
    form.append("screenImage", image, `screen-${index}.jpg`);
  });
  if (text !== undefined) form.append("text", text);
  form.append("synthesizeAudio", synthesizeAudio ? "true" : "false");
  logTiming(runId, "respond.buildFormData", stepStart);

  // The limit covers the answer's body too: a backend may send the headers and then stall.
  const answer = await withTimeLimit(`POST ${path}`, timeLimits().answerMs, signal, async (limited) => {
    stepStart = performance.now();
    const sent = fetch(endpoint(path), {
      method: "POST",
      headers: authorization(token),
      body: form,
      signal: limited,
    });
    onSent?.();
    const response = await sent;
    logTiming(runId, `respond.fetch.${path}`, stepStart);

    if (!response.ok) throw await failure(response, "respond failed: ");

    stepStart = performance.now();
    const parsed = speech ? await readStreamingAnswer(response, speech) : ((await response.json()) as RespondAnswer);
    logTiming(runId, "respond.parseJson", stepStart);
    return parsed;
  });
  logTiming(runId, "respond.total", requestStart);
  return answer;
}

export function respondManual(
  token: TokenSource,
  frames: readonly ScreenFrame[],
  text: string,
  synthesizeAudio: boolean,
  signal?: AbortSignal,
  options?: RespondOptions,
): Promise<RespondAnswer> {
  return respond(token, "/api/respond/manual", frames, synthesizeAudio, text, signal, options);
}

export function respondProactive(
  getToken: TokenProvider,
  frames: readonly ScreenFrame[],
  synthesizeAudio: boolean,
  signal?: AbortSignal,
  options?: RespondOptions,
): Promise<RespondAnswer> {
  return respond(getToken, "/api/respond/proactive", frames, synthesizeAudio, undefined, signal, options);
}

export async function transcribeAudio(
  getToken: TokenProvider,
  wav: Blob,
  signal?: AbortSignal,
): Promise<TranscriptionAnswer> {
  const token = await requireToken(getToken);
  const form = new FormData();
  const audio = wav.type === "audio/wav" ? wav : new Blob([wav], { type: "audio/wav" });
  form.append("audio", audio, "voice.wav");
  return withTimeLimit("POST /api/transcribe", timeLimits().transcriptionMs, signal, async (limited) => {
    const response = await fetch(endpoint("/api/transcribe"), {
      method: "POST",
      headers: authorization(token),
      body: form,
      signal: limited,
    });
    if (!response.ok) throw await failure(response, "transcribe failed: ");
    return (await response.json()) as TranscriptionAnswer;
  });
}

export async function fetchSettings(getToken: TokenProvider, signal?: AbortSignal): Promise<ServerSettings> {
  const token = await requireToken(getToken);
  return withTimeLimit("GET /api/settings", timeLimits().settingsMs, signal, async (limited) => {
    const response = await fetch(endpoint("/api/settings"), {
      method: "GET",
      headers: authorization(token),
      signal: limited,
    });
    if (!response.ok) throw await failure(response, "settings fetch failed: ");
    return (await response.json()) as ServerSettings;
  });
}

export async function updateSettings(
  getToken: TokenProvider,
  change: SettingsChange,
  signal?: AbortSignal,
): Promise<unknown> {
  const token = await requireToken(getToken);
  return withTimeLimit("PATCH /api/settings", timeLimits().settingsMs, signal, async (limited) => {
    const response = await fetch(endpoint("/api/settings"), {
      method: "PATCH",
      headers: { ...authorization(token), "Content-Type": "application/json" },
      body: JSON.stringify(change),
      signal: limited,
    });
    if (!response.ok) throw await failure(response, "settings update failed: ");
    return (await response.json()) as unknown;
  });
}
