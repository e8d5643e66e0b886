// Measures the local stack: server-side time of a manual respond with one 1920x1080 JPEG (speech
// on and off, with the speech engine's share), and finalize-to-close time of a streamed 3-second
// utterance. Usage: node measure.mjs <backendUrl> <accessToken> <jpegFile> [runs]

import { readFileSync } from "node:fs";
import WebSocket from "ws";

const [backend, token, jpegFile, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 20);
const jpeg = readFileSync(jpegFile);

const stats = (values) => {
  const s = [...values].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { median: at(0.5), p90: at(0.9), min: s[0], max: s[s.length - 1] };
};
const fmt = (o) => Object.entries(o).map(([k, v]) => `${k}=${v.toFixed(1)}`).join(" ");

function timings(header) {
  const out = {};
  for (const item of header.split(",")) {
    const [name, dur] = item.trim().split(";dur=");
    out[name] = Number(dur);
  }
  return out;
}

async function respond(synthesize) {
  const form = new FormData();
  form.append("screenImage", new Blob([jpeg], { type: "image/jpeg" }), "screen-0.jpg");
  form.append("text", "いま何が見えますか？");
  form.append("synthesizeAudio", synthesize ? "true" : "false");
  const started = performance.now();
  const res = await fetch(`${backend}/api/respond/manual`, { method: "POST", headers: { authorization: `Bearer ${token}` }, body: form });
  const body = await res.json();
  const roundTrip = performance.now() - started;
  if (res.status !== 200) throw new Error(`respond failed: ${res.status} ${JSON.stringify(body)}`);
  return { ...timings(res.headers.get("server-timing")), roundTrip };
}

function frame(i) {
  const buf = Buffer.alloc(1024);
  for (let k = 0; k < 512; k++) buf.writeInt16LE(Math.round(6000 * Math.sin((i * 512 + k) / 8)), 2 * k);
  return buf;
}

function streamUtterance(seconds) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${backend.replace("http:", "ws:")}/api/transcribe/stream?token=${encodeURIComponent(token)}`);
    let finalizedAt = 0;
    ws.on("open", () => {
      const frames = Math.ceil((seconds * 16000) / 512);
      for (let i = 0; i < frames; i++) ws.send(frame(i));
      ws.send(JSON.stringify({ type: "finalize" }), () => (finalizedAt = performance.now()));
    });
    ws.on("close", (code) => (code === 1000 ? resolve(performance.now() - finalizedAt) : reject(new Error(`close ${code}`))));
    ws.on("error", reject);
  });
}

for (const synthesize of [false, true]) {
  await respond(synthesize); // warm-up
  const samples = [];
  for (let i = 0; i < runs; i++) samples.push(await respond(synthesize));
  const pick = (k) => stats(samples.map((s) => s[k] ?? 0));
  console.log(`respond.manual speech=${synthesize ? "on " : "off"} jpeg=${jpeg.length}B runs=${runs}`);
  console.log(`  server total  ms: ${fmt(pick("total"))}`);
  console.log(`  image facts   ms: ${fmt(pick("image"))}`);
  console.log(`  speech        ms: ${fmt(pick("speech"))}`);
  console.log(`  round trip    ms: ${fmt(pick("roundTrip"))}`);
}

await streamUtterance(3);
const closes = [];
for (let i = 0; i < runs; i++) closes.push(await streamUtterance(3));
console.log(`stream 3 s utterance, finalize-to-close ms (scripted recogniser, runs=${runs}): ${fmt(stats(closes))}`);
