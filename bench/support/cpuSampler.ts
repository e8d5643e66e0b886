// Which threads of the machine run inside given stretches of time: `perf record` samples every CPU
// at a fixed rate on the monotonic clock (Node's process.hrtime), so that a stretch marked by the
// app can be split into the CPU time each process and thread spent in it, idle time included.
// Needs perf and the right to sample the whole machine (root, or perf_event_paranoid ≤ 0).
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const HZ = 2000;

export interface CpuSample {
  /** The process's name, or "idle" for a CPU with nothing to run. */
  process: string;
  /** The thread's name with a trailing number dropped, so that a pool's threads count together. */
  thread: string;
  /** On the monotonic clock, in ms. */
  at: number;
}

export interface CpuSampler {
  /** Ends the sampling and hands back every sample, in time order. */
  stop(): Promise<CpuSample[]>;
}

/** `cpus`, a perf CPU list such as "2,3", samples only those CPUs, for long runs. */
export async function startCpuSampler(cpus?: string): Promise<CpuSampler> {
  const dir = mkdtempSync(join(tmpdir(), "selka-perf-"));
  const data = join(dir, "perf.data");
  const only = cpus ? ["-C", cpus] : [];
  const perf = spawn("perf", ["record", "-a", ...only, "-k", "CLOCK_MONOTONIC", "-F", String(HZ), "-o", data, "-q"], {
    stdio: ["ignore", "ignore", "pipe"],
  });
  let errors = "";
  perf.stderr.on("data", (chunk) => (errors += String(chunk)));
  const exited = new Promise<void>((resolve) => perf.on("close", () => resolve()));
  await new Promise((r) => setTimeout(r, 1_000));
  if (perf.exitCode !== null) throw new Error(`perf record did not start: ${errors || `exit ${perf.exitCode}`}`);
  return {
    async stop() {
      perf.kill("SIGINT");
      await exited;
      try {
        const text = execFileSync("perf", ["script", "-i", data, "-F", "comm,pid,tid,time"], {
          encoding: "utf8",
          maxBuffer: 1 << 30,
          stdio: ["ignore", "pipe", "ignore"],
        });
        return parse(text);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}

function parse(text: string): CpuSample[] {
  const rows: { comm: string; pid: number; at: number }[] = [];
  const processName = new Map<number, string>();
  for (const line of text.split("\n")) {
    const m = /^\s*(.+?)\s+(\d+)\/(\d+)\s+([\d.]+):/.exec(line);
    if (!m) continue;
    const [, comm, pid, tid, seconds] = m;
    rows.push({ comm: comm!, pid: Number(pid), at: Number(seconds) * 1000 });
    // A process's main thread carries the process's name.
    if (pid === tid) processName.set(Number(pid), comm!);
  }
  return rows.map(({ comm, pid, at }) => ({
    process: pid === 0 ? "idle" : (processName.get(pid) ?? `pid ${pid}`),
    thread: pid === 0 ? "idle" : comm.replace(/[-_:]?\d+$/, "*"),
    at,
  }));
}

/**
 * CPU time per "process/thread" inside the windows ([from, to] on the monotonic clock, in ms), as
 * the mean over the windows in ms, largest first.
 */
export function cpuInWindows(
  samples: CpuSample[],
  windows: readonly (readonly [number, number])[],
): [string, number][] {
  const total = new Map<string, number>();
  for (const [from, to] of windows) {
    let lo = 0;
    let hi = samples.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (samples[mid]!.at < from) lo = mid + 1;
      else hi = mid;
    }
    for (let i = lo; i < samples.length && samples[i]!.at <= to; i++) {
      const s = samples[i]!;
      const key = s.process === s.thread ? s.process : `${s.process}/${s.thread}`;
      total.set(key, (total.get(key) ?? 0) + 1000 / HZ);
    }
  }
  return [...total.entries()]
    .map(([key, ms]) => [key, ms / Math.max(1, windows.length)] as [string, number])
    .sort((a, b) => b[1] - a[1]);
}
