// A private PulseAudio server that plays the room around the app, all of it on the server's one
// clock: the app plays into a null sink (the speaker); a second null sink is the room, and its
// monitor, remapped into a source of its own, is the microphone. Open speakers leak into a
// microphone at a fixed acoustic delay, so the speaker's monitor goes into the room through a
// loopback that never adjusts its rate or latency, at the echo's gain. The user's speech is a
// sample the server plays into the room, started at a known moment. Nothing on the echo's way
// depends on this process's timers, so the room never moves the delay between what the app plays
// and what its microphone hears; whatever moves it is the app's own pipeline.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { connect, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { waitUntil } from "./app";

const RATE = 16000;
// The way from the speaker back into the microphone: the loopback's queue, which stays as it
// starts (about this much) because both ends run on the same clock and nothing adjusts it.
const ECHO_LATENCY_MS = 60;
// PulseAudio's volume scale is cubic: a linear gain g is NORM * cbrt(g).
const VOLUME_NORM = 0x10000;
// The loopback is loaded before any client connects, so its stream into the room is the first.
const ECHO_INPUT = 0;
// The room's hum, the second stream into the room: mains hum at about -65 dBFS.
const HUM_INPUT = 1;
const HUM_HZ = 50;
const HUM_GAIN = 10 ** (-60 / 20);
// The loopback fills and trims its queue once, about 2 s after it starts; from then on it holds.
// The echo is let in only after that, and at the latest after this long.
const SETTLE_QUIET_MS = 300;
const SETTLE_LIMIT_MS = 5000;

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

/** 16-bit mono PCM as a WAV file. */
export function wavFile(samples: Int16Array): Buffer {
  const data = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(RATE, 24);
  header.writeUInt32LE(RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

/** The server's command line over its socket; the commands used here answer one line or none. */
class ServerCommands {
  private text = "";
  private readonly waiting: Array<(line: string) => void> = [];

  constructor(private readonly socket: Socket) {
    socket.setEncoding("utf8");
    socket.on("data", (chunk: string) => {
      this.text += chunk;
      for (let end = this.text.indexOf("\n"); end >= 0; end = this.text.indexOf("\n")) {
        const line = this.text.slice(0, end);
        this.text = this.text.slice(end + 1);
        const next = this.waiting.shift();
        if (next) next(line);
        else if (line.trim()) console.warn(`[audio] PulseAudio: ${line}`);
      }
    });
  }

  /** Runs a command that prints nothing when it succeeds. */
  send(command: string): void {
    this.socket.write(`${command}\n`);
  }

  /** Runs a command that answers one line, and gives it. */
  ask(command: string): Promise<string> {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.socket.write(`${command}\n`);
    });
  }

  close(): void {
    this.socket.end();
  }
}

export class VirtualAudio {
  private echoGain = 0;
  private monitor: ChildProcess | null = null;
  private echoActive = { sum: 0, count: 0 };
  private echoBlock: number[] = [];
  private utterances = 0;
  private queued = 0;
  /** Date.now() when what is queued so far will have played. */
  private queuedUntil = 0;
  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  /** How often the echo's delay moved (the loopback added silence or dropped sound) since the echo was switched on. */
  echoResyncs = 0;
  /** Every move of the echo's delay in the room, with Date.now() and its size in ms. */
  readonly roomMoves: Array<{ at: number; what: string; ms: number }> = [];
  /** Date.now() when the last queued utterance finished playing into the microphone. */
  lastSpeechEndedAt = 0;
  /** Date.now() when the first utterance of the speech queued last started in the microphone. */
  speechStartedAt = 0;
  /** Resolves once the echo's way holds its delay; setEcho takes effect from then on. */
  readonly settled: Promise<void>;
  private isSettled = false;
  private settleLimit: ReturnType<typeof setTimeout> | undefined;
  private settleQuiet: ReturnType<typeof setTimeout> | undefined;
  private stopped = false;

  private constructor(
    private readonly dir: string,
    private readonly server: ChildProcess,
    private readonly commands: ServerCommands,
  ) {
    let markSettled = () => {};
    this.settled = new Promise<void>((resolve) => (markSettled = resolve)).then(() => {
      this.clearSettleTimers();
      this.isSettled = true;
      this.applyEcho();
    });
    this.settleLimit = setTimeout(markSettled, SETTLE_LIMIT_MS);
    let log = "";
    server.stderr!.setEncoding("utf8");
    server.stderr!.on("data", (chunk: string) => {
      log += chunk;
      const lines = log.split("\n");
      log = lines.pop()!;
      for (const line of lines) {
        const move = /module-loopback\.c: (Adding|Dropping) (\d+) usec/.exec(line);
        if (!move) continue;
        const ms = Number(move[2]) / 1000;
        this.roomMoves.push({
          at: Date.now(),
          what: move[1] === "Adding" ? "loopback added silence" : "loopback dropped sound",
          ms,
        });
        if (!this.isSettled) {
          clearTimeout(this.settleQuiet);
          this.settleQuiet = setTimeout(markSettled, SETTLE_QUIET_MS);
        } else if (this.echoGain > 0) this.echoResyncs += 1;
      }
    });
  }

  /** PULSE_SERVER for every client of this server (the app, pactl, parec). */
  get env(): NodeJS.ProcessEnv {
    return { PULSE_SERVER: `unix:${join(this.dir, "native")}` };
  }

  static async start(): Promise<VirtualAudio> {
    const dir = mkdtempSync(join(tmpdir(), "selka-audio-"));
    const cli = join(dir, "cli");
    writeFileSync(
      join(dir, "default.pa"),
      [
        `load-module module-native-protocol-unix auth-anonymous=1 socket=${join(dir, "native")}`,
        `load-module module-cli-protocol-unix socket=${cli}`,
        "load-module module-null-sink sink_name=speaker rate=48000",
        `load-module module-null-sink sink_name=room rate=${RATE} channels=1`,
        // The echo's way, muted until a test turns the echo on: a volume change moves nothing.
        `load-module module-loopback source=speaker.monitor sink=room latency_msec=${ECHO_LATENCY_MS} adjust_time=0 source_dont_move=1 sink_dont_move=1`,
        `set-sink-input-volume ${ECHO_INPUT} 0`,
        // A microphone never hears digital silence: the room hums, far below any voice.
        `load-module module-sine sink=room frequency=${HUM_HZ}`,
        `set-sink-input-volume ${HUM_INPUT} ${Math.round(VOLUME_NORM * Math.cbrt(HUM_GAIN))}`,
        // The app records from an ordinary source, not from a monitor.
        "load-module module-remap-source source_name=mic master=room.monitor",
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
        // The loopback reports at this level when it adds silence or drops sound: a move of the delay.
        "--log-level=info",
      ],
      {
        env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir },
        stdio: ["ignore", "ignore", "pipe"],
      },
    );
    let log = "";
    const collect = (c: Buffer) => (log += c.toString());
    server.stderr!.on("data", collect);
    let socket: Socket;
    try {
      await waitUntil(() => existsSync(cli) && existsSync(join(dir, "native")), 10_000, "PulseAudio");
      socket = await new Promise<Socket>((resolve, reject) => {
        const s = connect(cli, () => resolve(s));
        s.once("error", reject);
      });
    } catch (error) {
      server.kill();
      throw new Error(`${String(error)}\n${log}`, { cause: error });
    }
    server.stderr!.off("data", collect);
    return new VirtualAudio(dir, server, new ServerCommands(socket));
  }

  /** Queues speech into the microphone after what is already queued. */
  say(samples: Int16Array, gain = 1): void {
    const scaled = gain === 1 ? samples : samples.map((s) => Math.max(-32768, Math.min(32767, Math.round(s * gain))));
    const name = `utterance${(this.utterances += 1)}`;
    const file = join(this.dir, `${name}.wav`);
    writeFileSync(file, wavFile(scaled));
    this.commands.send(`load-sample ${name} ${file}`);
    const durationMs = (samples.length * 1000) / RATE;
    const now = Date.now();
    const first = this.queued === 0;
    if (first) this.speechStartedAt = -1;
    const startAt = Math.max(now, this.queuedUntil);
    this.queuedUntil = startAt + durationMs;
    this.lastSpeechEndedAt = this.queuedUntil;
    this.queued += 1;
    this.later(startAt - now, async () => {
      const answer = await this.commands.ask(`play-sample ${name} room`);
      // The server answers once the sample's stream is in the room: it sounds from the room's
      // next block on, a few ms later at most.
      const started = Date.now();
      if (!/^Playing on sink input #\d+/.test(answer)) console.warn(`[audio] PulseAudio: ${answer}`);
      if (first) this.speechStartedAt = started;
      const ends = started + durationMs;
      if (this.queued === 1) this.lastSpeechEndedAt = this.queuedUntil = ends;
      this.later(ends - Date.now(), () => {
        this.queued -= 1;
        this.commands.send(`remove-sample ${name}`);
        rmSync(file, { force: true });
      });
    });
  }

  private later(ms: number, run: () => unknown): void {
    const timer = setTimeout(
      () => {
        this.timers.delete(timer);
        void run();
      },
      Math.max(0, ms),
    );
    this.timers.add(timer);
  }

  get speaking(): boolean {
    return this.queued > 0;
  }

  /** Routes the speaker's output back into the microphone at the given gain (0 turns it off). */
  setEcho(gain: number): void {
    this.echoGain = gain;
    this.applyEcho();
    // The echo's level is what the speaker plays, times the gain: read off the speaker's monitor.
    if (gain > 0 && !this.monitor) {
      this.monitor = spawn(
        "parec",
        ["--device=speaker.monitor", `--rate=${RATE}`, "--channels=1", "--format=s16le", "--raw", "--latency-msec=20"],
        { env: { ...process.env, ...this.env }, stdio: ["ignore", "pipe", "ignore"] },
      );
      this.monitor.stdout!.on("data", (c: Buffer) => {
        if (this.echoGain === 0) return;
        const copy = Buffer.from(c);
        const played = new Int16Array(copy.buffer, copy.byteOffset, copy.length >> 1);
        for (const s of played) this.echoBlock.push(s * this.echoGain);
        if (this.echoBlock.length < LEVEL_BLOCK) return;
        const whole = this.echoBlock.length - (this.echoBlock.length % LEVEL_BLOCK);
        addActive(this.echoBlock.slice(0, whole), this.echoActive);
        this.echoBlock = this.echoBlock.slice(whole);
      });
    }
  }

  private clearSettleTimers(): void {
    clearTimeout(this.settleLimit);
    clearTimeout(this.settleQuiet);
  }

  private applyEcho(): void {
    if (this.isSettled && !this.stopped)
      this.commands.send(`set-sink-input-volume ${ECHO_INPUT} ${Math.round(VOLUME_NORM * Math.cbrt(this.echoGain))}`);
  }

  /** The echo's RMS level over its sounding parts since it was switched on, in sample units. */
  get echoLevel(): number {
    return this.echoActive.count === 0 ? 0 : Math.sqrt(this.echoActive.sum / this.echoActive.count);
  }

  async stop(): Promise<void> {
    this.stopped = true;
    this.clearSettleTimers();
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    this.monitor?.kill();
    this.commands.close();
    this.server.kill();
    await new Promise((resolve) => setTimeout(resolve, 100));
    rmSync(this.dir, { recursive: true, force: true });
  }
}
