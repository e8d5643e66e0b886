// Starts the real local stack for a test file and stops it afterwards.

import { spawn, type ChildProcess } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import defaults from "../../config/defaults.json";

// The stack starts with the key an unconfigured build of the app carries.
export const PUBLISHABLE_KEY = defaults.publishableKey;
export const DEMO_EMAIL = "demo@selka.test";
export const DEMO_PASSWORD = "selka-demo-123";

export interface Stack {
  backendUrl: string;
  authUrl: string;
  webUrl: string;
  dataDir: string;
  log: () => string;
  /** Resolves once a log line matching the pattern has been written. */
  waitForLog: (pattern: RegExp, timeoutMs?: number) => Promise<string>;
  /** Signs an access token with the stack's own secret, for expired-token cases. */
  signWithStackSecret: (claims: Record<string, unknown>) => string;
  stop: () => Promise<void>;
}

export interface StackOptions {
  args?: string[];
  /** A data folder to use and keep (a restart with the same accounts and secret); else a fresh one. */
  dataDir?: string;
  /** Transcripts of the scripted recogniser; when given the stack uses it. */
  script?: unknown[];
  /** A command the binary runs under, e.g. ["prlimit", "--nofile=64"]. */
  prefix?: string[];
}

const binary = process.env.SELKA_LOCALSTACK_BIN ?? fileURLToPath(new URL("../../build/selka-localstack", import.meta.url));

export async function startStack(options: StackOptions = {}): Promise<Stack> {
  const ownDataDir = options.dataDir === undefined;
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), "selka-localstack-test-"));
  const args = [
    "--data-dir", dataDir,
    "--backend-port", "0",
    "--auth-port", "0",
    "--web-port", "0",
    // Cheap password hashing keeps the tests fast; the format is the same as with the default cost.
    "--password-cost", "1024",
    ...(options.args ?? []),
  ];
  if (options.script) {
    const scriptFile = join(dataDir, "script.json");
    writeFileSync(scriptFile, JSON.stringify(options.script));
    args.push("--recognizer", "scripted", "--script-file", scriptFile);
  }
  const [command, ...commandArgs] = [...(options.prefix ?? []), binary, ...args];
  const child: ChildProcess = spawn(command, commandArgs, { stdio: ["ignore", "pipe", "pipe"], env: { ...process.env } });
  let output = "";
  const waiters: Array<{ pattern: RegExp; resolve: (line: string) => void }> = [];
  const onData = (chunk: Buffer) => {
    output += chunk.toString("utf8");
    for (const w of [...waiters]) {
      const m = output.match(w.pattern);
      if (m) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(m[0]);
      }
    }
  };
  child.stdout!.on("data", onData);
  child.stderr!.on("data", onData);
  const exited = new Promise<number | null>((res) => child.on("exit", (code) => res(code)));

  const waitForLog = (pattern: RegExp, timeoutMs = 10_000) =>
    new Promise<string>((res, rej) => {
      const m = output.match(pattern);
      if (m) return res(m[0]);
      const timer = setTimeout(() => rej(new Error(`no log line ${pattern} in:\n${output}`)), timeoutMs);
      waiters.push({ pattern, resolve: (line) => (clearTimeout(timer), res(line)) });
    });

  const started = await Promise.race([
    waitForLog(/\[localstack\] listening backend=(\S+) auth=(\S+) web=(\S+)/),
    exited.then((code) => {
      throw new Error(`selka-localstack exited with ${code}:\n${output}`);
    }),
  ]);
  const [, backend, auth, web] = started.match(/backend=(\S+) auth=(\S+) web=(\S+)/)!;
  const secret = readFileSync(join(dataDir, "jwt-secret"), "utf8").trim();

  return {
    backendUrl: `http://${backend}`,
    authUrl: `http://${auth}`,
    webUrl: `http://${web}`,
    dataDir,
    log: () => output,
    waitForLog,
    signWithStackSecret: (claims) => signHs256(claims, secret),
    stop: async () => {
      child.kill("SIGTERM");
      await exited;
      if (ownDataDir) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export function signHs256(claims: Record<string, unknown>, secret: string): string {
  const enc = (v: unknown) => Buffer.from(JSON.stringify(v)).toString("base64url");
  const input = `${enc({ alg: "HS256", typ: "JWT" })}.${enc(claims)}`;
  return `${input}.${createHmac("sha256", secret).update(input).digest("base64url")}`;
}

/** Signs in with e-mail and password straight through the auth API. */
export async function passwordSession(stack: Stack, email = DEMO_EMAIL, password = DEMO_PASSWORD) {
  const res = await fetch(`${stack.authUrl}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: PUBLISHABLE_KEY, "content-type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  if (!res.ok) throw new Error(`sign-in failed: ${res.status} ${await res.text()}`);
  return (await res.json()) as { access_token: string; refresh_token: string; user: { id: string } };
}

/** Creates a confirmed account (the stack confirms at once unless --confirm-email is set). */
export async function newAccount(stack: Stack) {
  const email = `user-${Math.random().toString(36).slice(2)}@selka.test`;
  const res = await fetch(`${stack.authUrl}/auth/v1/signup`, {
    method: "POST",
    headers: { apikey: PUBLISHABLE_KEY, "content-type": "application/json" },
    body: JSON.stringify({ email, password: "password-123" }),
  });
  if (!res.ok) throw new Error(`sign-up failed: ${res.status} ${await res.text()}`);
  return (await res.json()) as { access_token: string; refresh_token: string; user: { id: string } };
}

/** A 16 kHz mono 16-bit WAV file of `n` samples, each given by `sample(i)`. */
export function pcm16Wav(n: number, sample: (i: number) => number): Buffer {
  const buf = Buffer.alloc(44 + 2 * n);
  buf.write("RIFF", 0);
  buf.writeUInt32LE(36 + 2 * n, 4);
  buf.write("WAVEfmt ", 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(16000, 24);
  buf.writeUInt32LE(32000, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36);
  buf.writeUInt32LE(2 * n, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(sample(i), 44 + 2 * i);
  return buf;
}
