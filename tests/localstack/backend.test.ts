// The backend API of the local stack against the request and answer formats the app uses.

import { execFileSync } from "node:child_process";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { newAccount, pcm16Wav, signHs256, startStack, type Stack } from "./stack";

// Node's Blob types want bytes backed by a plain ArrayBuffer; copy into one.
const blobPart = (bytes: Uint8Array): Uint8Array<ArrayBuffer> => new Uint8Array(bytes);

/** A solid-colour JPEG made by ImageMagick. */
function jpeg(colour: string, size = "1920x1080"): Uint8Array {
  return new Uint8Array(execFileSync("convert", ["-size", size, `xc:${colour}`, "-quality", "75", "jpg:-"]));
}

const BLUE = jpeg("#2040c0");
const RED = jpeg("#d02020");
const WHITE = jpeg("#f8f8f8");

function respondForm(frames: Uint8Array[], synthesize: boolean, text?: string): FormData {
  const form = new FormData();
  frames.forEach((bytes, i) => form.append("screenImage", new Blob([blobPart(bytes)], { type: "image/jpeg" }), `screen-${i}.jpg`));
  if (text !== undefined) form.append("text", text);
  form.append("synthesizeAudio", synthesize ? "true" : "false");
  return form;
}

function wav(seconds: number): Uint8Array {
  const tone = (i: number) => Math.round(8000 * Math.sin((2 * Math.PI * 220 * i) / 16000));
  return new Uint8Array(pcm16Wav(Math.round(seconds * 16000), tone));
}

/** Checks a base64 WAV: RIFF header, 16-bit mono PCM, a non-empty data chunk of the stated size. */
function expectWav(base64: string) {
  const b = Buffer.from(base64, "base64");
  expect(b.toString("latin1", 0, 4)).toBe("RIFF");
  expect(b.readUInt32LE(4)).toBe(b.length - 8);
  expect(b.toString("latin1", 8, 16)).toBe("WAVEfmt ");
  expect(b.readUInt16LE(20)).toBe(1);
  expect(b.readUInt16LE(22)).toBe(1);
  expect(b.readUInt16LE(34)).toBe(16);
  expect(b.toString("latin1", 36, 40)).toBe("data");
  const dataBytes = b.readUInt32LE(40);
  expect(dataBytes).toBeGreaterThan(1000);
  expect(dataBytes).toBe(b.length - 44);
  const samples = new Int16Array(b.buffer.slice(b.byteOffset + 44, b.byteOffset + b.length));
  expect(samples.some((s) => Math.abs(s) > 1000)).toBe(true);
}

describe("backend API", () => {
  let stack: Stack;
  let token: string;
  const call = (path: string, init: RequestInit = {}, bearer: string | null = token) =>
    fetch(`${stack.backendUrl}${path}`, {
      ...init,
      headers: { ...(bearer ? { authorization: `Bearer ${bearer}` } : {}), ...(init.headers as Record<string, string>) },
    });

  beforeAll(async () => {
    stack = await startStack({ script: [["こんにちは", "、せんぱい"]] });
    token = (await newAccount(stack)).access_token;
  });
  afterAll(() => stack?.stop());

  it("answers a manual request with two frames in order, with and without speech", async () => {
    const spoken = await call("/api/respond/manual", { method: "POST", body: respondForm([BLUE, RED], true, "これ見て") });
    expect(spoken.status).toBe(200);
    expect(spoken.headers.get("server-timing")).toMatch(/speech;dur=/);
    const answer = await spoken.json();
    expect(answer.didRespond).toBe(true);
    expect(answer.text).toContain("「これ見て」");
    expect(answer.text).toContain("2枚");
    expect(answer.text).toContain("1920×1080");
    // The first part decides the description, so the order of the parts shows in the text.
    expect(answer.text).toContain("青");
    expect(answer.audio.audioMimeType).toBe("audio/wav");
    expect(answer.audio.text).toBe(answer.text);
    expectWav(answer.audio.audioBase64);

    const silent = await (await call("/api/respond/manual", { method: "POST", body: respondForm([RED, BLUE], false, "") })).json();
    expect(silent.didRespond).toBe(true);
    expect(silent.text).toContain("赤");
    expect(silent.text).not.toContain("「");
    expect(silent.audio).toBeUndefined();
  });

  it("judges proactive requests by the screen and the account's preference", async () => {
    const account = (await newAccount(stack)).access_token;
    const proactive = async (frames: Uint8Array[], synthesize = false) => {
      const res = await call("/api/respond/proactive", { method: "POST", body: respondForm(frames, synthesize) }, account);
      expect(res.status).toBe(200);
      return res.json();
    };
    const first = await proactive([WHITE, WHITE], true);
    expect(first.didRespond).toBe(true);
    expect(first.text).toBeTruthy();
    expectWav(first.audio.audioBase64);

    const same = await proactive([WHITE, WHITE], true);
    expect(same.didRespond).toBe(false);
    expect(same.audio).toBeUndefined();
    expect(same.proactiveJudge).toMatchObject({ shouldRespond: false, reason: "screenUnchanged", screenChanged: false });

    const changed = await proactive([BLUE, WHITE]);
    expect(changed.didRespond).toBe(true);
    expect(changed.proactiveJudge).toMatchObject({ shouldRespond: true, reason: "screenChanged" });

    await call("/api/settings", { method: "PATCH", headers: { "content-type": "application/json" }, body: '{"proactiveEnabled":false}' }, account);
    const disabled = await proactive([RED]);
    expect(disabled.didRespond).toBe(false);
    expect(disabled.proactiveJudge).toMatchObject({ reason: "proactiveDisabled" });
  });

  it("reads and changes the account's settings, refusing anything but the two members", async () => {
    const account = (await newAccount(stack)).access_token;
    const get = async () => (await call("/api/settings", {}, account)).json();
    expect(await get()).toEqual({ proactiveEnabled: true, characterType: "chitose" });

    const patch = (body: string) =>
      call("/api/settings", { method: "PATCH", headers: { "content-type": "application/json" }, body }, account);
    const changed = await patch('{"characterType":"mao"}');
    expect(changed.status).toBe(200);
    expect(await changed.json()).toEqual({ proactiveEnabled: true, characterType: "mao" });
    expect((await patch('{"proactiveEnabled":false}')).status).toBe(200);
    expect(await get()).toEqual({ proactiveEnabled: false, characterType: "mao" });

    for (const bad of ['{"characterType":"robot"}', '{"characterType":3}', '{"proactiveEnabled":"yes"}', '{"volume":1}', "[]", "{nope", ""]) {
      const res = await patch(bad);
      expect(res.status, bad).toBe(400);
      expect(typeof (await res.json()).error).toBe("string");
    }
    expect(await get()).toEqual({ proactiveEnabled: false, characterType: "mao" });
    // Another account keeps its own defaults.
    expect(await (await call("/api/settings")).json()).toMatchObject({ characterType: "chitose" });
  });

  it("refuses missing, expired, forged and signed-out tokens with 401 and a JSON error", async () => {
    const claims = JSON.parse(Buffer.from(token.split(".")[1], "base64url").toString());
    const expired = stack.signWithStackSecret({ ...claims, exp: Math.floor(Date.now() / 1000) - 5 });
    const forged = signHs256({ ...claims, exp: Math.floor(Date.now() / 1000) + 3600 }, "not-the-stack-secret-at-all-000000");
    const algNone = `${Buffer.from('{"alg":"none"}').toString("base64url")}.${token.split(".")[1]}.`;
    const cases: Array<[string, string | null]> = [
      ["missing", null],
      ["expired", expired],
      ["forged", forged],
      ["alg none", algNone],
      ["garbage", "abc"],
    ];
    for (const [what, bearer] of cases) {
      for (const [path, init] of [
        ["/api/settings", {}],
        ["/api/respond/manual", { method: "POST", body: respondForm([BLUE], false, "x") }],
        ["/api/transcribe", { method: "POST", body: new FormData() }],
      ] as Array<[string, RequestInit]>) {
        const res = await call(path, init, bearer);
        expect(res.status, `${what} ${path}`).toBe(401);
        expect(typeof (await res.json()).error).toBe("string");
      }
    }
  });

  it("answers malformed multipart bodies with 400 and a JSON error", async () => {
    const send = (body: string | FormData, contentType?: string) =>
      call("/api/respond/manual", { method: "POST", body, headers: contentType ? { "content-type": contentType } : {} });
    const broken = "--xyz\r\nContent-Disposition: form-data; name=\"text\"\r\n\r\nunterminated";
    const notJpeg = new FormData();
    notJpeg.append("screenImage", new Blob([blobPart(new Uint8Array([1, 2, 3]))], { type: "image/jpeg" }), "screen-0.jpg");
    notJpeg.append("text", "x");
    const png = respondForm([], false, "x");
    png.append("screenImage", new Blob([blobPart(BLUE)], { type: "image/png" }), "screen-0.jpg");
    const noText = respondForm([BLUE], false);
    const badFlag = respondForm([BLUE], false, "x");
    badFlag.set("synthesizeAudio", "yes");
    const cases: Array<[string, Response]> = [
      ["unterminated part", await send(broken, "multipart/form-data; boundary=xyz")],
      ["no boundary", await send(broken, "multipart/form-data")],
      ["json instead", await send('{"text":"x"}', "application/json")],
      ["undecodable image", await send(notJpeg)],
      ["png", await send(png)],
      ["manual without text", await send(noText)],
      ["bad synthesizeAudio", await send(badFlag)],
    ];
    for (const [what, res] of cases) {
      expect(res.status, what).toBe(400);
      expect(typeof (await res.json()).error, what).toBe("string");
    }
    // The server is still answering after all of that.
    expect((await call("/api/settings")).status).toBe(200);
  });

  it("answers 413 for bodies over the limits", async () => {
    const huge = respondForm([new Uint8Array(17 * 1024 * 1024)], false, "x");
    const res = await call("/api/respond/manual", { method: "POST", body: huge });
    expect(res.status).toBe(413);
    expect(typeof (await res.json()).error).toBe("string");

    const long = new FormData();
    long.append("audio", new Blob([blobPart(wav(31))], { type: "audio/wav" }), "voice.wav");
    expect((await call("/api/transcribe", { method: "POST", body: long })).status).toBe(413);
    const longer = new FormData();
    longer.append("audio", new Blob([blobPart(wav(45))], { type: "audio/wav" }), "voice.wav");
    expect((await call("/api/transcribe", { method: "POST", body: longer })).status).toBe(413);
    expect((await call("/api/settings")).status).toBe(200);
  });

  it("transcribes a WAV upload with the configured recogniser", async () => {
    const form = new FormData();
    form.append("audio", new Blob([blobPart(wav(1.5))], { type: "audio/wav" }), "voice.wav");
    const res = await call("/api/transcribe", { method: "POST", body: form });
    expect(res.status).toBe(200);
    expect(await res.json()).toEqual({ text: "こんにちは、せんぱい" });

    const notWav = new FormData();
    notWav.append("audio", new Blob([blobPart(new Uint8Array(100))], { type: "audio/wav" }), "voice.wav");
    expect((await call("/api/transcribe", { method: "POST", body: notWav })).status).toBe(400);
  });

  it("admits the app's origin through CORS, with preflight", async () => {
    const preflight = await fetch(`${stack.backendUrl}/api/respond/manual`, {
      method: "OPTIONS",
      headers: { origin: "selka://app", "access-control-request-method": "POST", "access-control-request-headers": "authorization" },
    });
    expect(preflight.status).toBe(204);
    expect(preflight.headers.get("access-control-allow-origin")).toBe("selka://app");
    expect(preflight.headers.get("access-control-allow-headers")).toMatch(/authorization/);
    const real = await call("/api/settings", { headers: { origin: "selka://app" } });
    expect(real.headers.get("access-control-allow-origin")).toBe("selka://app");
    const foreign = await call("/api/settings", { headers: { origin: "http://evil.test" } });
    expect(foreign.status).toBe(403);
    expect(foreign.headers.get("access-control-allow-origin")).toBeNull();
  });
});
