// The openai engines of the local stack against a stand-in OpenAI-compatible server on loopback
// (no real model service can run here), checking what the stack sends and how it reads answers.

import { execFileSync } from "node:child_process";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { newAccount, pcm16Wav, startStack, type Stack } from "./stack";

interface Seen {
  path: string;
  authorization?: string;
  contentType?: string;
  body: Buffer;
}

function tinyWav(): Buffer {
  return pcm16Wav(1600, (i) => (i % 200 < 100 ? 4000 : -4000));
}

describe("openai engines", () => {
  let fake: Server;
  let stack: Stack;
  let token: string;
  const seen: Seen[] = [];
  let judgement = '{"shouldRespond": true, "reason": "new window", "text": "新しいウィンドウですね。"}';

  beforeAll(async () => {
    fake = createServer(async (req: IncomingMessage, res) => {
      const chunks: Buffer[] = [];
      for await (const c of req) chunks.push(c as Buffer);
      const body = Buffer.concat(chunks);
      seen.push({ path: req.url!, authorization: req.headers.authorization, contentType: req.headers["content-type"], body });
      if (req.url === "/v1/chat/completions") {
        const request = JSON.parse(body.toString());
        const proactive = String(request.messages[0].content).includes("JSON");
        const content = proactive ? "はい。\n```json\n" + judgement + "\n```" : "モデルの答えです。";
        res.setHeader("content-type", "application/json");
        res.end(JSON.stringify({ choices: [{ message: { role: "assistant", content } }] }));
      } else if (req.url === "/v1/audio/speech") {
        res.setHeader("content-type", "audio/wav");
        res.end(tinyWav());
      } else if (req.url === "/v1/audio/transcriptions") {
        res.setHeader("content-type", "application/json");
        res.end(JSON.stringify({ text: "認識した文です" }));
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
    await new Promise<void>((r) => fake.listen(0, "127.0.0.1", r));
    const base = `http://127.0.0.1:${(fake.address() as AddressInfo).port}/v1`;
    // The key comes from the environment, the way the README recommends passing secrets.
    process.env.SELKA_LOCALSTACK_OPENAI_API_KEY = "test-key";
    stack = await startStack({
      args: ["--answer-engine", "openai", "--speech-engine", "openai", "--recognizer", "openai", "--openai-base-url", base,
        "--openai-model", "test-model"],
    });
    delete process.env.SELKA_LOCALSTACK_OPENAI_API_KEY;
    token = (await newAccount(stack)).access_token;
  }, 30_000);
  afterAll(async () => {
    await stack?.stop();
    fake?.close();
  });

  const screen = new Uint8Array(execFileSync("convert", ["-size", "320x200", "xc:#208020", "jpg:-"]));
  const form = (text?: string) => {
    const f = new FormData();
    f.append("screenImage", new Blob([screen], { type: "image/jpeg" }), "screen-0.jpg");
    if (text !== undefined) f.append("text", text);
    f.append("synthesizeAudio", "true");
    return f;
  };
  const post = (path: string, body: FormData) =>
    fetch(`${stack.backendUrl}${path}`, { method: "POST", headers: { authorization: `Bearer ${token}` }, body });

  it("sends the text and the screen image to chat completions and speaks the answer", async () => {
    seen.length = 0;
    const answer = await (await post("/api/respond/manual", form("これは何？"))).json();
    expect(answer.text).toBe("モデルの答えです。");
    expect(answer.audio.audioMimeType).toBe("audio/wav");
    expect(Buffer.from(answer.audio.audioBase64, "base64").toString("latin1", 0, 4)).toBe("RIFF");

    const chat = seen.find((s) => s.path === "/v1/chat/completions")!;
    const request = JSON.parse(chat.body.toString());
    expect(request.model).toBe("test-model");
    expect(chat.authorization).toBe("Bearer test-key");
    const parts = request.messages[1].content;
    expect(parts[0].text).toContain("これは何？");
    expect(parts[1].image_url.url).toBe(`data:image/jpeg;base64,${Buffer.from(screen).toString("base64")}`);
    const speech = JSON.parse(seen.find((s) => s.path === "/v1/audio/speech")!.body.toString());
    expect(speech).toMatchObject({ input: "モデルの答えです。", response_format: "wav" });
  });

  it("asks the model for a judgement on proactive requests and follows it", async () => {
    judgement = '{"shouldRespond": true, "reason": "new window", "text": "新しいウィンドウですね。"}';
    const yes = await (await post("/api/respond/proactive", form())).json();
    expect(yes).toMatchObject({ didRespond: true, text: "新しいウィンドウですね。", proactiveJudge: { reason: "new window", engine: "openai" } });

    judgement = '{"shouldRespond": false, "reason": "busy", "text": ""}';
    const no = await (await post("/api/respond/proactive", form())).json();
    expect(no.didRespond).toBe(false);
    expect(no.audio).toBeUndefined();
    expect(no.proactiveJudge).toMatchObject({ shouldRespond: false, reason: "busy" });

    judgement = "I would rather not say";
    const unreadable = await (await post("/api/respond/proactive", form())).json();
    expect(unreadable).toMatchObject({ didRespond: false, proactiveJudge: { reason: "unreadableJudgement" } });
  });

  it("sends uploads to the transcription endpoint as a WAV file", async () => {
    seen.length = 0;
    const f = new FormData();
    f.append("audio", new Blob([new Uint8Array(tinyWav())], { type: "audio/wav" }), "voice.wav");
    const res = await post("/api/transcribe", f);
    expect(await res.json()).toEqual({ text: "認識した文です" });
    const upload = seen.find((s) => s.path === "/v1/audio/transcriptions")!;
    expect(upload.contentType).toMatch(/^multipart\/form-data/);
    expect(upload.body.toString("latin1")).toContain('name="file"; filename="voice.wav"');
    expect(upload.body.toString("latin1")).toContain("RIFF");
  });
});
