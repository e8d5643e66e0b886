// The local stack under hostile clients: slow, oversized and malformed input is refused or dropped
// one connection at a time, other clients keep being served, and nothing takes the server down.

import { once } from "node:events";
import net from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import WebSocket from "ws";

import { newAccount, PUBLISHABLE_KEY, startStack, type Stack } from "./stack";

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

function hostPort(url: string): { host: string; port: number } {
  const u = new URL(url);
  return { host: u.hostname, port: Number(u.port) };
}

/** Writes `request` on a new connection; resolves with what the server sent until it closed. */
async function rawExchange(url: string, request: string | Buffer): Promise<string> {
  const socket = net.connect(hostPort(url));
  await once(socket, "connect");
  const chunks: Buffer[] = [];
  socket.on("data", (d: Buffer) => chunks.push(d));
  socket.on("error", () => {});
  socket.write(request);
  await once(socket, "close");
  return Buffer.concat(chunks).toString("latin1");
}

/** A raw WebSocket client: upgrades with `token`, then the caller writes frames by hand. */
async function rawWebSocket(url: string, token: string) {
  const socket = net.connect(hostPort(url));
  await once(socket, "connect");
  let received = Buffer.alloc(0);
  socket.on("data", (d: Buffer) => (received = Buffer.concat([received, d])));
  socket.on("error", () => {});
  const closed = once(socket, "close");
  socket.write(
    `GET /api/transcribe/stream?token=${encodeURIComponent(token)} HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
      "Sec-WebSocket-Version: 13\r\n\r\n",
  );
  while (!received.includes("\r\n\r\n")) await sleep(10);
  expect(received.toString("latin1")).toMatch(/^HTTP\/1\.1 101/);
  received = received.subarray(received.indexOf("\r\n\r\n") + 4);
  return { socket, closed, received: () => received };
}

/** A client frame: FIN + opcode, masked with a zero key unless `masked` is false. */
function frame(opcode: number, payload: Buffer, { fin = true, masked = true } = {}): Buffer {
  const head = [(fin ? 0x80 : 0) | opcode];
  const maskBit = masked ? 0x80 : 0;
  if (payload.length < 126) head.push(maskBit | payload.length);
  else head.push(maskBit | 126, payload.length >> 8, payload.length & 0xff);
  return Buffer.concat([Buffer.from(head), masked ? Buffer.alloc(4) : Buffer.alloc(0), payload]);
}

describe("the local stack under abuse", () => {
  let stack: Stack;
  let token: string;
  const wsUrl = () => `${stack.backendUrl.replace("http:", "ws:")}/api/transcribe/stream?token=${encodeURIComponent(token)}`;
  const settings = () => fetch(`${stack.backendUrl}/api/settings`, { headers: { authorization: `Bearer ${token}` } });

  beforeAll(async () => {
    stack = await startStack({ script: ["最後まで届きました"], args: ["--header-timeout", "2"] });
    token = (await newAccount(stack)).access_token;
  });
  afterAll(async () => {
    await stack?.stop();
  });

  it("drops a client that sends its header a byte at a time, serving others meanwhile", async () => {
    const socket = net.connect(hostPort(stack.backendUrl));
    await once(socket, "connect");
    socket.on("error", () => {});
    const started = Date.now();
    const closed = once(socket, "close");
    let open = true;
    void closed.then(() => (open = false));
    const header = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "X-Slow: abcdefgh\r\n".repeat(100);
    void (async () => {
      for (let i = 0; open && i < header.length; i++) {
        socket.write(header[i]);
        await sleep(100);
      }
    })();
    for (let i = 0; i < 3; i++) {
      expect((await settings()).status).toBe(200);
      await sleep(200);
    }
    await closed;
    // Dropped by the header timeout (2 s), not refused at once and not left hanging.
    expect(Date.now() - started).toBeGreaterThanOrEqual(1500);
    expect(Date.now() - started).toBeLessThan(15_000);
  });

  it.each([
    ["an oversized header", `GET /api/settings HTTP/1.1\r\nHost: x\r\nX-Big: ${"a".repeat(64 * 1024)}\r\n\r\n`, 431],
    [
      "a stream upgrade that announces a body",
      "GET /api/transcribe/stream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nContent-Length: 10000000000\r\n\r\n",
      413,
    ],
    [
      "a chunked body past the limit",
      `POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\napikey: ${PUBLISHABLE_KEY}\r\nTransfer-Encoding: chunked\r\n\r\n` +
        `10000\r\n${"a".repeat(0x10000)}\r\n`.repeat(2),
      413,
    ],
    [
      "an auth call without its key",
      "POST /auth/v1/signup HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + `10000\r\n${"a".repeat(0x10000)}\r\n`,
      401,
    ],
  ])("answers %s with %i without waiting for the rest", async (_name, request, status) => {
    const url = request.includes("/auth/v1/") ? stack.authUrl : stack.backendUrl;
    const answer = await rawExchange(url, request);
    expect(answer).toMatch(new RegExp(`^HTTP/1\\.1 ${status} `));
    expect((await settings()).status).toBe(200);
  });

  it.each([
    ["a finalize whose type is not text", (s: net.Socket) => s.write(frame(1, Buffer.from('{"type":1}'))), false],
    ["an unmasked frame", (s: net.Socket) => s.write(frame(2, Buffer.alloc(64), { masked: false })), true],
    ["a reserved opcode", (s: net.Socket) => s.write(frame(3, Buffer.alloc(8))), true],
    ["text that is not UTF-8", (s: net.Socket) => s.write(frame(1, Buffer.from([0x7b, 0xff, 0xfe, 0x7d]))), true],
    ["a continuation without a start", (s: net.Socket) => s.write(frame(0, Buffer.alloc(8))), true],
    ["a fragmented ping", (s: net.Socket) => s.write(frame(9, Buffer.alloc(2), { fin: false })), true],
    [
      "a message over 256 KiB in fragments",
      (s: net.Socket) => {
        for (let i = 0; i < 5; i++) s.write(frame(i === 0 ? 2 : 0, Buffer.alloc(60_000), { fin: false }));
      },
      true,
    ],
  ])("closes only the socket that sends %s", async (_name, send, closes) => {
    // A well-behaved stream runs alongside and must end with its transcript.
    const good = new WebSocket(wsUrl());
    const goodDone = new Promise<{ code: number; texts: string[] }>((resolve, reject) => {
      const texts: string[] = [];
      good.on("message", (d, isBinary) => !isBinary && texts.push((d as Buffer).toString()));
      good.on("close", (code) => resolve({ code, texts }));
      good.on("error", reject);
    });
    await once(good, "open");
    good.send(Buffer.alloc(3200));

    const bad = await rawWebSocket(stack.backendUrl, token);
    send(bad.socket);
    if (closes) {
      await bad.closed;
    } else {
      // Ignored: the socket stays open and the server stays up.
      await sleep(300);
      expect(bad.socket.destroyed).toBe(false);
      bad.socket.destroy();
    }

    good.send(JSON.stringify({ type: "finalize" }));
    const result = await goodDone;
    expect(result.code).toBe(1000);
    expect(result.texts.map((t) => JSON.parse(t).type)).toEqual(["transcript"]);
    expect((await settings()).status).toBe(200);
  });
});

describe("the local stack out of file descriptors", () => {
  it("waits for descriptors instead of spinning, then accepts again", async () => {
    const stack = await startStack({ prefix: ["prlimit", "--nofile=64:64"], args: ["--header-timeout", "60"] });
    try {
      const holders: net.Socket[] = [];
      for (let i = 0; i < 100; i++) {
        const s = net.connect(hostPort(stack.webUrl));
        s.on("error", () => {});
        holders.push(s);
      }
      await stack.waitForLog(/accept \(retrying every 100 ms\): Too many open files/);
      await sleep(1000);
      // One line for the whole episode, not one per failed try.
      expect(stack.log().match(/accept \(retrying/g)).toHaveLength(1);
      for (const s of holders) s.destroy();
      await stack.waitForLog(/accepting connections again/);
      expect((await fetch(`${stack.webUrl}/`)).status).toBeLessThan(500);
    } finally {
      await stack.stop();
    }
  });
});
