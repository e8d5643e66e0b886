// The streaming transcription socket of the local stack, driven like the app's stream client.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import WebSocket from "ws";

import { newAccount, startStack, type Stack } from "./stack";

/** One 512-sample frame of 16 kHz PCM16, as the Silero detector sends. */
function frame(index: number): Buffer {
  const buf = Buffer.alloc(1024);
  for (let i = 0; i < 512; i++) buf.writeInt16LE(Math.round(6000 * Math.sin((index * 512 + i) / 8)), 2 * i);
  return buf;
}

interface StreamResult {
  messages: string[];
  code: number;
  reason: string;
}

/**
 * Streams `before` frames queued before the socket opens (sent in order on open), `after` frames
 * once open, then finalize; resolves with the text messages and the close.
 */
function stream(url: string, before: number, after: number, finalize = true): Promise<StreamResult> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    const queue: Buffer[] = [];
    for (let i = 0; i < before; i++) queue.push(frame(i));
    const messages: string[] = [];
    ws.on("open", () => {
      for (const f of queue) ws.send(f);
      let sent = 0;
      const timer = setInterval(() => {
        if (sent < after) {
          ws.send(frame(before + sent++));
          return;
        }
        clearInterval(timer);
        if (finalize) ws.send(JSON.stringify({ type: "finalize" }));
      }, 2);
    });
    ws.on("message", (data, isBinary) => {
      // ws hands a text frame over as one Buffer.
      if (!isBinary) messages.push((data as Buffer).toString());
    });
    ws.on("close", (code, reason) => resolve({ messages, code, reason: reason.toString() }));
    ws.on("unexpected-response", (_req, res) => reject(Object.assign(new Error("refused"), { status: res.statusCode })));
    ws.on("error", reject);
  });
}

describe("streaming transcription socket", () => {
  let stack: Stack;
  let token: string;
  const url = (t: string) => `${stack.backendUrl.replace("http:", "ws:")}/api/transcribe/stream?token=${encodeURIComponent(t)}`;

  beforeAll(async () => {
    stack = await startStack({ script: [["こんにちは", "世界"], "二つ目"], args: ["--max-audio-seconds", "2"] });
    token = (await newAccount(stack)).access_token;
  });
  afterAll(() => stack?.stop());

  it("takes frames sent before and after open, then answers transcripts to join and closes with 1000", async () => {
    const result = await stream(url(token), 20, 30);
    const parsed = result.messages.map((m) => JSON.parse(m));
    expect(parsed).toEqual([
      { type: "transcript", text: "こんにちは" },
      { type: "transcript", text: "世界" },
    ]);
    expect(parsed.map((m) => m.text).join("")).toBe("こんにちは世界");
    expect(result.code).toBe(1000);
    // Every frame arrived: 50 frames of 1024 bytes.
    await stack.waitForLog(/transcribe stream finalized: 51200 bytes/);

    const next = await stream(url(token), 0, 5);
    expect(next.messages.map((m) => JSON.parse(m).text)).toEqual(["二つ目"]);
    expect(next.code).toBe(1000);
  });

  it("refuses a bad or missing token before upgrading", async () => {
    const claims = JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString());
    const expired = stack.signWithStackSecret({ ...claims, exp: 1 });
    for (const bad of [`${token}x`, expired, ""]) {
      await expect(stream(url(bad), 0, 1)).rejects.toMatchObject({ status: 401 });
    }
  });

  it("closes with a policy error when the utterance runs past the audio limit", async () => {
    // 2 s at 32000 bytes per second is 62.5 frames of 1024 bytes.
    const result = await stream(url(token), 70, 0, false);
    expect(result.code).toBe(1008);
    expect(result.messages).toEqual([]);
  });
});
