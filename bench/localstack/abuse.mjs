// The local stack under abuse, phase by phase, with a probe client that keeps asking for the
// settings over a new connection every 250 ms: wrk at 1,000 connections, 1,000 slow clients
// sending their header a byte a second, oversized headers and bodies, malformed WebSocket frames.
// Prints per phase what the abusers got, the probe's latency and failures, the connections
// held and the stack's resident memory; then checks the log for secrets.
// Usage: node abuse.mjs <backendUrl> <authUrl> <accessToken> <refreshToken> <password> <pid> <logFile>

import { execFileSync, spawn } from "node:child_process";
import { once } from "node:events";
import { readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import WebSocket from "ws";

const probeMode = process.argv[2] === "--probe";
const [backend, auth, token, refresh, password, pid, logFile] = process.argv.slice(probeMode ? 3 : 2);
// The probe is this script again: node abuse.mjs --probe <backendUrl> <authUrl> <accessToken>
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const hostPort = (url) => ({ host: new URL(url).hostname, port: Number(new URL(url).port) });
const backendPort = hostPort(backend).port;
if (probeMode) {
  await probeMain();
  process.exit(0);
}

const rssMiB = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
const held = () =>
  execFileSync("ss", ["-Htn", "state", "established", `( sport = :${backendPort} )`], { encoding: "utf8" })
    .split("\n")
    .filter(Boolean).length;

/**
 * The probe: its own process (so the abusers in this one cannot starve it) asking for the
 * settings over a new connection every 250 ms; on stdin's end it prints its figures as JSON.
 */
async function probeMain() {
  const latencies = [];
  let failures = 0;
  let running = true;
  process.stdin.on("end", () => (running = false)).resume();
  const probe = () =>
    new Promise((resolve) => {
      const started = performance.now();
      const req = http.get(`${backend}/api/settings`, { agent: false, headers: { authorization: `Bearer ${token}` }, timeout: 10_000 }, (res) => {
        res.resume();
        res.on("end", () => {
          if (res.statusCode === 200) latencies.push(performance.now() - started);
          else failures++;
          resolve();
        });
      });
      req.on("timeout", () => req.destroy(new Error("timeout")));
      req.on("error", () => (failures++, resolve()));
    });
  while (running) await Promise.all([probe(), sleep(250)]);
  process.stdout.write(JSON.stringify({ latencies, failures }));
}

/** Probes and samples until stop(); returns latency figures, failures, peak RSS and connections. */
function monitor() {
  let peakRss = rssMiB();
  let peakHeld = 0;
  const child = spawn(process.execPath, [process.argv[1], "--probe", backend, auth, token], { stdio: ["pipe", "pipe", "inherit"] });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  const sampler = setInterval(() => {
    peakRss = Math.max(peakRss, rssMiB());
    peakHeld = Math.max(peakHeld, held());
  }, 500);
  return async () => {
    clearInterval(sampler);
    child.stdin.end();
    await once(child, "exit");
    const { latencies, failures } = JSON.parse(out);
    const s = [...latencies].sort((a, b) => a - b);
    const at = (q) => (s.length ? s[Math.min(s.length - 1, Math.floor(q * s.length))].toFixed(1) : "-");
    return `probe ${s.length} ok / ${failures} failed, latency ms median=${at(0.5)} p99=${at(0.99)} max=${at(1)}; ` +
      `connections held (peak)=${peakHeld}; RSS peak=${peakRss.toFixed(1)} MiB`;
  };
}

async function phase(name, body) {
  const before = rssMiB();
  const stop = monitor();
  const result = await body();
  const figures = await stop();
  await sleep(2000);
  console.log(`${name}:\n  ${result}\n  ${figures}\n  RSS before=${before.toFixed(1)} after=${rssMiB().toFixed(1)} MiB`);
}

/** Opens a connection, writes what `send` writes, resolves with the reply's status line (or why none). */
function rawClient(url, send, { waitMs = 60_000 } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(hostPort(url));
    let reply = "";
    const timer = setTimeout(() => (socket.destroy(), resolve("no answer")), waitMs);
    socket.on("connect", () => send(socket));
    socket.on("data", (d) => (reply += d.toString("latin1")));
    socket.on("error", () => {});
    socket.on("close", () => (clearTimeout(timer), resolve(reply.split("\r\n")[0] || "closed without answer")));
  });
}

const tally = (items) => Object.entries(items.reduce((m, k) => ((m[k] = (m[k] ?? 0) + 1), m), {})).map(([k, v]) => `${v}× "${k}"`).join(", ");

await phase("wrk: 2 threads, 1000 connections, 20 s, GET /api/settings", async () => {
  const wrk = spawn("wrk", ["-t2", "-c1000", "-d20s", "--timeout", "10s", "-H", `Authorization: Bearer ${token}`, `${backend}/api/settings`]);
  let out = "";
  wrk.stdout.on("data", (d) => (out += d));
  wrk.stderr.on("data", (d) => (out += d));
  await once(wrk, "exit");
  const pick = (re) => (re.exec(out)?.[1] ?? "0").trim();
  return `requests/s=${pick(/Requests\/sec:\s+(\S+)/)} requests=${pick(/(\d+) requests in/)} ` +
    `socket errors: ${pick(/Socket errors: (.*)/) === "0" ? "none" : pick(/Socket errors: (.*)/)}, non-2xx=${pick(/Non-2xx or 3xx responses: (\d+)/)}`;
});

await phase("slow clients: 1000 connections sending a header byte per second, each for up to 60 s", async () => {
  const header = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "X-Slow: 0123456789\r\n".repeat(100);
  const lifetimes = [];
  const replies = await Promise.all(
    Array.from({ length: 1000 }, () =>
      rawClient(
        backend,
        (socket) => {
          const connected = performance.now();
          let i = 0;
          const timer = setInterval(() => {
            if (socket.destroyed || i >= header.length) return clearInterval(timer);
            socket.write(header[i++]);
          }, 1000);
          socket.on("close", () => (clearInterval(timer), lifetimes.push((performance.now() - connected) / 1000)));
        },
        { waitMs: 60_000 },
      ),
    ),
  );
  lifetimes.sort((a, b) => a - b);
  const dropped = replies.filter((r) => r !== "no answer").length;
  return `closed by the server: ${dropped}, still open after 60 s: ${1000 - dropped}; ` +
    `connection lifetime s min=${lifetimes[0]?.toFixed(1)} median=${lifetimes[500]?.toFixed(1)} max=${lifetimes.at(-1)?.toFixed(1)}; replies: ${tally(replies)}`;
});

await phase("oversized: 200 × 1 MiB header, 50 × 1 GiB announced body, 50 × unbounded chunked body, 50 × upgrade with body", async () => {
  const bigHeader = (socket) => socket.write(`GET /api/settings HTTP/1.1\r\nHost: x\r\nX-Big: ${"a".repeat(1 << 20)}\r\n\r\n`);
  const announced = (socket) =>
    socket.write(`POST /api/respond/manual HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: ${2 ** 30}\r\n\r\n`);
  const chunked = (socket) => {
    socket.write("POST /auth/v1/token?grant_type=password HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    const chunk = `10000\r\n${"a".repeat(0x10000)}\r\n`;
    const pump = () => {
      while (!socket.destroyed && socket.write(chunk));
      if (!socket.destroyed) socket.once("drain", pump);
    };
    pump();
  };
  const upgrade = (socket) =>
    socket.write("GET /api/transcribe/stream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nContent-Length: ${10 ** 10}\r\n\r\n`);
  const replies = await Promise.all([
    ...Array.from({ length: 200 }, () => rawClient(backend, bigHeader)),
    ...Array.from({ length: 50 }, () => rawClient(backend, announced)),
    ...Array.from({ length: 50 }, () => rawClient(auth, chunked)),
    ...Array.from({ length: 50 }, () => rawClient(backend, upgrade)),
  ]);
  return `replies: ${tally(replies)}`;
});

await phase("malformed WebSocket frames: 700 sockets, 7 kinds, beside a normal stream", async () => {
  const mask = Buffer.alloc(4);
  const frame = (b0, payload, masked = true) => {
    const len = payload.length < 126 ? [payload.length] : [126, payload.length >> 8, payload.length & 0xff];
    return Buffer.concat([Buffer.from([b0, (masked ? 0x80 : 0) | len[0], ...len.slice(1)]), masked ? mask : Buffer.alloc(0), payload]);
  };
  const kinds = [
    frame(0x82, Buffer.alloc(64), false), // unmasked
    frame(0x83, Buffer.alloc(8)), // reserved opcode
    frame(0x81, Buffer.from([0x7b, 0xff, 0xfe, 0x7d])), // text that is not UTF-8
    frame(0x80, Buffer.alloc(8)), // continuation without a start
    frame(0x09, Buffer.alloc(2)), // fragmented ping
    Buffer.from([0x82, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0]), // 2^63-byte length
    frame(0x81, Buffer.from('{"type":1}')), // valid, but the type is not text
  ];
  const good = new WebSocket(`${backend.replace("http:", "ws:")}/api/transcribe/stream?token=${encodeURIComponent(token)}`);
  const goodDone = new Promise((resolve) => {
    const texts = [];
    good.on("message", (d, bin) => !bin && texts.push(String(d)));
    good.on("close", (code) => resolve(`${code} with ${texts.length} transcript message(s)`));
    good.on("error", (e) => resolve(`error ${e.message}`));
  });
  await once(good, "open");
  good.send(Buffer.alloc(32_000));
  const upgrade = `GET /api/transcribe/stream?token=${encodeURIComponent(token)} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n` +
    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  const outcomes = await Promise.all(
    Array.from({ length: 700 }, (_, i) =>
      new Promise((resolve) => {
        const socket = net.connect(hostPort(backend));
        let upgraded = false;
        const timer = setTimeout(() => (socket.destroy(), resolve(`kind ${i % 7}: ${upgraded ? "left open" : "not upgraded"} after 30 s`)), 30_000);
        socket.on("connect", () => socket.write(upgrade));
        socket.on("data", (d) => {
          if (!upgraded && d.toString("latin1").startsWith("HTTP/1.1 101")) {
            upgraded = true;
            socket.write(kinds[i % 7]);
          }
        });
        socket.on("error", () => {});
        socket.on("close", () => (clearTimeout(timer), resolve(`kind ${i % 7}: ${upgraded ? "closed by the server" : "not upgraded"}`)));
      }),
    ),
  );
  good.send(JSON.stringify({ type: "finalize" }));
  return `${tally(outcomes.sort())}; the normal stream closed ${await goodDone}`;
});

const log = readFileSync(logFile, "utf8");
const secrets = { "access token": token, "refresh token": refresh, password, "Authorization header": "authorization:", "Bearer": "bearer " };
const leaks = Object.entries(secrets).map(([name, s]) => `${name}: ${log.toLowerCase().split(s.toLowerCase()).length - 1}`);
console.log(`log: ${log.split("\n").length - 1} lines; lines holding a secret, by kind: ${leaks.join(", ")}`);
