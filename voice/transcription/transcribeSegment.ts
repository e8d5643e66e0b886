import { transcribeAudio, type TokenProvider } from "../../client/api";
import type { TranscriptionStream } from "./transcriptionStream";

/** Phrases the recogniser tends to invent from silence or noise (video outros and credits). */
export const HALLUCINATION_PHRASES = [
  "ご視聴ありがとうございました",
  "ご清聴ありがとうございました",
  "チャンネル登録お願いします",
  "チャンネル登録よろしくお願いします",
  "字幕は視聴者によって作成されました",
] as const;

const WHITE_SPACE = "\\u0009-\\u000D\\u0020\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000\\uFEFF";
const PUNCTUATION =
  "\\u3002\\u3001\\uFF0E\\uFF0C\\u002E\\u002C\\u0021\\u003F\\uFF01\\uFF1F\\u301C\\u007E\\u2026\\u30FB\\u300C-\\u300F\\u0028\\u0029\\uFF08\\uFF09";
const IGNORED = new RegExp(`[${WHITE_SPACE}${PUNCTUATION}]`, "gu");
const EDGE_SPACE = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, "gu");
const LETTER = /\p{L}/u;

export function normalizeTranscript(text: string): string {
  return text.replace(IGNORED, "");
}

const NORMALISED_PHRASES = new Set(HALLUCINATION_PHRASES.map(normalizeTranscript));

export function isHallucination(text: string): boolean {
  return NORMALISED_PHRASES.has(normalizeTranscript(text));
}

export function trimTranscript(text: string): string {
  return text.replace(EDGE_SPACE, "");
}

async function batchText(wav: Blob, getToken: TokenProvider): Promise<string> {
  const answer: unknown = await transcribeAudio(getToken, wav);
  const text = typeof answer === "object" && answer !== null ? (answer as { text?: unknown }).text : undefined;
  if (typeof text !== "string") throw new Error("transcription answer has no text");
  return text;
}

/**
 * The text of one finished utterance, or nothing. The stream's text is preferred; a failed, timed
 * out or empty stream falls back to the batch upload of the same WAV. Never fails.
 */
export async function transcribeSegment(
  wav: Blob,
  stream: TranscriptionStream | null,
  getToken: TokenProvider,
): Promise<string | null> {
  let raw: string;
  try {
    if (stream) {
      let streamed: string | null = null;
      try {
        streamed = await stream.finish();
      } catch (error) {
        console.warn("[voice] streaming transcribe failed, falling back to batch", error);
        stream.abort();
      }
      if (streamed !== null && trimTranscript(streamed) === "") {
        console.warn("[voice] streaming transcribe returned empty, falling back to batch");
        streamed = null;
      }
      raw = streamed ?? (await batchText(wav, getToken));
    } else {
      raw = await batchText(wav, getToken);
    }
  } catch (error) {
    console.error("[voice] transcribe failed", error);
    return null;
  }
  const text = trimTranscript(raw);
  if (text === "" || !LETTER.test(text)) return null;
  if (isHallucination(text)) {
    console.info("[voice] dropped hallucination:", text);
    return null;
  }
  return text;
}
