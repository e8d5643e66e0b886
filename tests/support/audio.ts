// A private PulseAudio server that plays the room around the app: a null sink is the speaker,
// and a pipe source fed from a FIFO is the microphone. The feeder writes 16 kHz mono PCM in real
// time: silence, speech made by espeak-ng, and, when echo is on, what the speaker plays (read back
// from its monitor) at a lower volume and a steady delay, the way open speakers leak into a
// microphone.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { closeSync, constants, existsSync, mkdtempSync, openSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitUntil } from "./app";

const RATE = 16000;
const TICK_MS = 20;
// The microphone's pipe is kept this far ahead of real time, so that a late tick of this
// process's timer never starves the source (a real microphone delivers without gaps; a gap makes
// the capture insert silence, which moves every echo after it).
const LEAD_MS = 100;
// The echo's way from the speaker's monitor into the microphone holds this much, so that the
// monitor's delivery in bursts never shows as a changing delay: a room's delay does not move.
const ECHO_BUFFER = (60 * RATE) / 1000;
// More than this queued means the monitor stalled and then caught up: start anew at the target.
const ECHO_OVERFLOW = ECHO_BUFFER + (200 * RATE) / 1000;

/** Japanese speech as 16 kHz mono 16-bit samples. */
export function speech(text: string): Int16Array {
  const wav = execFileSync("espeak-ng", ["-v", "ja", "--stdout", text], { maxBuffer: 64 << 20 });
  const raw = execFileSync(
    "sox",
    ["-t", "wav", "-", "-r", String(RATE), "-e", "signed", "-b", "16", "-c", "1", "-t", "raw", "-"],
    {
      input: wav,
      maxBuffer: 64 << 20,
    },
  );
  return new Int16Array(raw.buffer, raw.byteOffset, raw.byteLength / 2);
}

// 20 ms blocks quieter than -50 dBFS are pauses, not sound: levels are taken over the rest.
const LEVEL_BLOCK = (20 * RATE) / 1000;
const PAUSE = 32768 * 10 ** (-50 / 20);

/** Sums of squares and sample counts over the blocks of `samples` that are not pauses. */
function addActive(samples: ArrayLike<number>, into: { sum: number; count: number }): void {
  for (let at = 0; at + LEVEL_BLOCK <= samples.length; at += LEVEL_BLOCK) {
    let sum = 0;
    for (let i = at; i < at + LEVEL_BLOCK; i += 1) sum += samples[i]! * samples[i]!;
    if (Math.sqrt(sum / LEVEL_BLOCK) < PAUSE) continue;
    into.sum += sum;
    into.count += LEVEL_BLOCK;
  }
}

/** The RMS level of speech over its sounding parts, in sample units. */
export function activeLevel(samples: Int16Array): number {
  const acc = { sum: 0, count: 0 };
  addActive(samples, acc);
  return acc.count === 0 ? 0 : Math.sqrt(acc.sum / acc.count);
}

export class VirtualAudio {
  private pending: Int16Array[] = [];
  private echoQueue: Int16Array[] = [];
  private echoGain = 0;
  private echoPrimed = false;
  private echoActive = { sum: 0, count: 0 };
  private echoBlock: number[] = [];
  /** How often the echo's way ran dry or over since the echo was switched on. */
  echoResyncs = 0;
  private written = 0;
  private readonly startedAt = performance.now();
  private timer: ReturnType<typeof setInterval>;
  private monitor: ChildProcess | null = null;
  /** Date.now() when the last queued utterance finished playing into the microphone. */
  lastSpeechEndedAt = 0;
  /** Date.now() when the first samples of the last queued utterance went into the microphone. */
  speechStartedAt = 0;

  private constructor(
    private readonly dir: string,
    private readonly server: ChildProcess,
    private readonly fifo: number,
  ) {
    this.timer = setInterval(() => this.feed(), TICK_MS);
  }

  /** PULSE_SERVER for every client of this server (the app, pactl, parec). */
  get env(): NodeJS.ProcessEnv {
    return { PULSE_SERVER: `unix:${join(this.dir, "native")}` };
  }

  static async start(): Promise<VirtualAudio> {
    const dir = mkdtempSync(join(tmpdir(), "selka-audio-"));
    const fifoPath = join(dir, "mic.fifo");
    writeFileSync(
      join(dir, "default.pa"),
      [
        `load-module module-native-protocol-unix auth-anonymous=1 socket=${join(dir, "native")}`,
        "load-module module-null-sink sink_name=speaker rate=48000",
        `load-module module-pipe-source source_name=mic file=${fifoPath} format=s16le rate=${RATE} channels=1`,
        "set-default-sink speaker",
        "set-default-source mic",
        "",
      ].join("\n"),
    );
    const server = spawn(
      "pulseaudio",
      [
        "-n",
        "-F",
        join(dir, "default.pa"),
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--disallow-exit",
      ],
      {
        env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir },
        stdio: ["ignore", "ignore", "pipe"],
      },
    );
    let log = "";
    server.stderr!.on("data", (c: Buffer) => (log += c.toString()));
    try {
      await waitUntil(() => existsSync(fifoPath) && existsSync(join(dir, "native")), 10_000, "PulseAudio");
    } catch (error) {
      server.kill();
      throw new Error(`${String(error)}\n${log}`, { cause: error });
    }
    // Non-blocking: while nothing records from the source the server may stop reading, and a full
    // pipe must not stall the test's event loop (the samples are dropped instead, like a real
    // microphone nobody listens to).
    const fifo = openSync(fifoPath, constants.O_WRONLY | constants.O_NONBLOCK);
    return new VirtualAudio(dir, server, fifo);
  }

  /** Queues speech into the microphone after what is already queued. */
  say(samples: Int16Array, gain = 1): void {
    const scaled = gain === 1 ? samples : samples.map((s) => Math.round(s * gain));
    if (this.pending.length === 0) this.speechStartedAt = -1;
    this.pending.push(scaled);
  }

  get speaking(): boolean {
    return this.pending.length > 0;
  }

  /** Routes the speaker's output back into the microphone at the given gain (0 turns it off). */
  setEcho(gain: number): void {
    this.echoGain = gain;
    if (gain > 0 && !this.monitor) {
      this.monitor = spawn(
        "parec",
        ["--device=speaker.monitor", `--rate=${RATE}`, "--channels=1", "--format=s16le", "--raw", "--latency-msec=20"],
        { env: { ...process.env, ...this.env }, stdio: ["ignore", "pipe", "ignore"] },
      );
      this.monitor.stdout!.on("data", (c: Buffer) => {
        const copy = Buffer.from(c);
        if (this.echoGain > 0) this.echoQueue.push(new Int16Array(copy.buffer, copy.byteOffset, copy.length >> 1));
      });
    }
  }

  private take(queue: Int16Array[], into: Float64Array, gain: number): void {
    let offset = 0;
    while (offset < into.length && queue.length > 0) {
      const head = queue[0]!;
      const n = Math.min(head.length, into.length - offset);
      for (let i = 0; i < n; i += 1) into[offset + i]! += head[i]! * gain;
      offset += n;
      if (n === head.length) queue.shift();
      else queue[0] = head.subarray(n);
    }
  }

  /** Samples that real time has reached since the start. */
  private playedBy(): number {
    return Math.floor(((performance.now() - this.startedAt) * RATE) / 1000);
  }

  /** The echo at a steady delay: samples are taken only from a primed queue, in order. */
  private takeEcho(into: Float64Array): void {
    let queued = this.echoQueue.reduce((n, c) => n + c.length, 0);
    if (queued > ECHO_OVERFLOW) {
      this.echoResyncs += 1;
      while (queued > ECHO_BUFFER) {
        const drop = Math.min(this.echoQueue[0]!.length, queued - ECHO_BUFFER);
        this.echoQueue[0] = this.echoQueue[0]!.subarray(drop);
        if (this.echoQueue[0].length === 0) this.echoQueue.shift();
        queued -= drop;
      }
    }
    if (!this.echoPrimed) {
      if (queued < ECHO_BUFFER + into.length) return;
      this.echoPrimed = true;
    }
    if (queued < into.length) {
      // Ran dry: what there is plays, and the queue fills up to its delay again.
      this.echoResyncs += 1;
      this.echoPrimed = false;
    }
    const echo = new Float64Array(into.length);
    this.take(this.echoQueue, echo, this.echoGain);
    this.echoBlock.push(...echo);
    if (this.echoBlock.length >= LEVEL_BLOCK) {
      const whole = this.echoBlock.length - (this.echoBlock.length % LEVEL_BLOCK);
      addActive(this.echoBlock.slice(0, whole), this.echoActive);
      this.echoBlock = this.echoBlock.slice(whole);
    }
    for (let i = 0; i < into.length; i += 1) into[i]! += echo[i]!;
  }

  /** The echo's RMS level over its sounding parts since it was switched on, in sample units. */
  get echoLevel(): number {
    return this.echoActive.count === 0 ? 0 : Math.sqrt(this.echoActive.sum / this.echoActive.count);
  }

  private feed(): void {
    const due = Math.floor(((performance.now() - this.startedAt + LEAD_MS) * RATE) / 1000) - this.written;
    if (due <= 0) return;
    const mix = new Float64Array(due);
    const hadSpeech = this.pending.length > 0;
    // What is written now sounds once the samples ahead of it have played.
    const sounds = Date.now() + ((this.written - this.playedBy()) * 1000) / RATE;
    if (hadSpeech && this.speechStartedAt < 0) this.speechStartedAt = sounds;
    this.take(this.pending, mix, 1);
    this.takeEcho(mix);
    if (hadSpeech && this.pending.length === 0) this.lastSpeechEndedAt = sounds + (due * 1000) / RATE;
    const out = new Int16Array(due);
    for (let i = 0; i < due; i += 1) out[i] = Math.max(-32768, Math.min(32767, Math.round(mix[i]!)));
    this.written += due;
    try {
      writeSync(this.fifo, out);
    } catch {
      // A full pipe (nobody records) or a server that went away: the samples are dropped.
    }
  }

  async stop(): Promise<void> {
    clearInterval(this.timer);
    this.monitor?.kill();
    closeSync(this.fifo);
    this.server.kill();
    await new Promise((resolve) => setTimeout(resolve, 100));
    rmSync(this.dir, { recursive: true, force: true });
  }
}
