// Starting the real executable for integration tests: a fresh HOME and runtime folder per test,
// the output collected line by line, and helpers to wait for lines and exit codes.
import { spawn, type ChildProcess, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const repoRoot = resolve(import.meta.dirname, "../..");
export const appBinary = process.env.SELKA_APP ?? join(repoRoot, "build", "selka-rezi");

export interface AppEnv {
  dir: string;
  env: NodeJS.ProcessEnv;
  cleanup(): void;
}

/** A private user environment: its own HOME, XDG folders and runtime dir. */
export function freshEnv(extra: NodeJS.ProcessEnv = {}): AppEnv {
  const dir = mkdtempSync(join(tmpdir(), "selka-it-"));
  const home = join(dir, "home");
  const run = join(dir, "run");
  mkdirSync(home, { recursive: true });
  mkdirSync(run, { recursive: true, mode: 0o700 });
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, ...extra };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CONFIG_HOME;
  delete env.XDG_CACHE_HOME;
  for (const [k, v] of Object.entries(extra)) if (v !== undefined) env[k] = v;
  return { dir, env, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

export class Output {
  lines: string[] = [];
  private waiters: Array<() => void> = [];
  private rest = "";
  push(chunk: Buffer | string) {
    this.rest += chunk.toString();
    const parts = this.rest.split("\n");
    this.rest = parts.pop() ?? "";
    this.lines.push(...parts);
    for (const w of this.waiters.splice(0)) w();
  }
  async waitFor(pred: (line: string) => boolean, timeoutMs = 20_000): Promise<string> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const hit = this.lines.find(pred);
      if (hit !== undefined) return hit;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for output; got:\n${this.lines.join("\n")}`);
      await new Promise<void>((res) => {
        const t = setTimeout(res, Math.min(left, 250));
        this.waiters.push(() => {
          clearTimeout(t);
          res();
        });
      });
    }
  }
}

export interface RunningApp {
  proc: ChildProcess;
  stdout: Output;
  stderr: Output;
  exit: Promise<number | null>;
}

export function startApp(env: NodeJS.ProcessEnv, args: string[] = [], cwd?: string): RunningApp {
  const proc = spawn(appBinary, args, { env, cwd: cwd ?? env.HOME, stdio: ["ignore", "pipe", "pipe"] });
  const stdout = new Output();
  const stderr = new Output();
  proc.stdout!.on("data", (c) => stdout.push(c));
  proc.stderr!.on("data", (c) => stderr.push(c));
  const exit = new Promise<number | null>((res) => proc.on("exit", (code) => res(code)));
  return { proc, stdout, stderr, exit };
}

export async function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const t = new Promise<never>((_, rej) => {
    timer = setTimeout(() => rej(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  try {
    return await Promise.race([p, t]);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Process ids of every process of the executable whose HOME is `home`: the app instances and the
 * helpers they start (the media registry's warm-up).
 */
export function appProcesses(home: string): number[] {
  let out: string;
  try {
    out = execFileSync("pgrep", ["-f", appBinary], { encoding: "utf8" });
  } catch {
    return [];
  }
  return out
    .split("\n")
    .filter(Boolean)
    .map(Number)
    .filter((pid) => {
      try {
        return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${home}`);
      } catch {
        return false;
      }
    });
}

function parentOf(pid: number): number | undefined {
  try {
    // The command name in parentheses may hold spaces; the fields after it do not.
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return undefined;
  }
}

/**
 * Process ids of the running app instances whose HOME is `home`. A helper an instance started is
 * its child and no instance of its own, so it is left out.
 */
export function appPids(home: string): number[] {
  const all = appProcesses(home);
  return all.filter((pid) => !all.includes(parentOf(pid) ?? -1));
}

export async function waitUntil(pred: () => boolean | Promise<boolean>, timeoutMs = 15_000, what = "condition") {
  const deadline = Date.now() + timeoutMs;
  while (!(await pred())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function x11(cmd: string, args: string[], env: NodeJS.ProcessEnv = process.env): string {
  // Without a window id, xwininfo and xprop wait for a click: in a test that is a run that never
  // ends, with the event loop blocked so that no test timeout can fire.
  if (args.some((arg) => typeof arg !== "string")) throw new Error(`${cmd}: an argument is missing (${String(args)})`);
  return execFileSync(cmd, args, { encoding: "utf8", env, stdio: ["ignore", "pipe", "ignore"], timeout: 15_000 });
}

/**
 * A plain opaque window of another program over the whole screen, so that the windows below it are
 * wholly covered, shown once this returns; the function returned closes it.
 */
export function coverScreen(): () => Promise<void> {
  // The screen's size: the window manager does not place a window larger than the screen.
  const [width, height] = x11("xdotool", ["getdisplaygeometry"]).trim().split(/\s+/);
  const proc = spawn("xmessage", ["-geometry", `${width}x${height}+0+0`, "cover"], { stdio: "ignore" });
  x11("xdotool", ["search", "--sync", "--onlyvisible", "--pid", String(proc.pid), "--name", "^xmessage$"]);
  return async () => {
    const exited = new Promise((r) => proc.on("exit", r));
    proc.kill("SIGTERM");
    await exited;
  };
}

/** X11 ids of the top-level windows titled `title` that belong to process `pid`. */
export function windowsOf(pid: number, title = "Selka Rezi"): string[] {
  try {
    return x11("xdotool", ["search", "--all", "--pid", String(pid), "--name", `^${title}$`])
      .split("\n")
      .filter(Boolean);
  } catch {
    return [];
  }
}

/** Ends every process of the app in this HOME, helpers included; tests leave nothing running. */
export function killApps(home: string) {
  for (const pid of appProcesses(home)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
}
