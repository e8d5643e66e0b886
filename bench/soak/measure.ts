// What the soak reads from the system and how it turns the samples into figures: PSS, open
// descriptors and threads of each app process from /proc, the page's live AudioContexts, the
// app's PulseAudio streams, growth after the warm-up, and a PNG plot drawn by gnuplot.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { comm, descendants } from "../../tests/support/processTree";

export interface ProcessSample {
  pid: number;
  /** host, web, network, gpu or the process name, numbered when a role has several processes. */
  name: string;
  pssKiB: number;
  /** Private pages alone: unlike PSS, not moved by other programs mapping the same libraries. */
  ussKiB: number;
  /**
   * Anonymous memory alone (heaps, the JavaScript heap, GL buffers): USS also counts library pages
   * that turn private whenever other programs stop mapping them, so it jumps with what else runs.
   */
  anonKiB: number;
  fds: number;
  threads: number;
}

export interface Sample {
  minute: number;
  processes: ProcessSample[];
  /** Live AudioContexts in the page; null when the page could not be asked. */
  audioContexts: number | null;
  sinkInputs: number;
  sourceOutputs: number;
}

const ROLES: Array<[RegExp, string]> = [
  [/^WebKitWebProces/, "web"],
  [/^WebKitNetworkPr/, "network"],
  [/^WebKitGPUProces/, "gpu"],
];

export function roleOf(processName: string): string {
  for (const [pattern, role] of ROLES) if (pattern.test(processName)) return role;
  return processName;
}

/** PSS, USS and anonymous memory from smaps_rollup, open descriptors and threads of one process; null once it is gone. */
export function readProcess(pid: number): Omit<ProcessSample, "name"> | null {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    const field = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] ?? NaN);
    const pss = field("Pss");
    const uss = field("Private_Clean") + field("Private_Dirty");
    const anon = field("Anonymous");
    const threads = /^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    if (Number.isNaN(pss) || Number.isNaN(uss) || Number.isNaN(anon) || !threads) return null;
    return {
      pid,
      pssKiB: pss,
      ussKiB: uss,
      anonKiB: anon,
      fds: readdirSync(`/proc/${pid}/fd`).length,
      threads: Number(threads[1]),
    };
  } catch {
    return null;
  }
}

/**
 * Names a process by its role and keeps the name for the pid's whole life, so a curve is one
 * process even when another of the same role comes and goes beside it.
 */
export class ProcessNames {
  private names = new Map<number, string>();
  private used = new Set<string>();

  nameOf(pid: number, role: string): string {
    const known = this.names.get(pid);
    if (known !== undefined) return known;
    let name = role;
    for (let i = 2; this.used.has(name); i += 1) name = `${role}${i}`;
    this.names.set(pid, name);
    this.used.add(name);
    return name;
  }
}

/** The host and every process it started, as they are now. */
export function sampleProcesses(hostPid: number, names: ProcessNames): ProcessSample[] {
  const out: ProcessSample[] = [];
  for (const pid of [hostPid, ...descendants(hostPid)]) {
    const processName = comm(pid);
    const reading = processName === null ? null : readProcess(pid);
    if (processName === null || reading === null) continue;
    out.push({ ...reading, name: names.nameOf(pid, pid === hostPid ? "host" : roleOf(processName)) });
  }
  return out;
}

/**
 * Playback and recording streams of the clients of the PulseAudio server that `env` points at;
 * the server's own (a module's, listed without a client) are the room's, not the app's.
 */
export function pulseStreams(env: NodeJS.ProcessEnv): { sinkInputs: number; sourceOutputs: number } {
  const count = (what: string) =>
    execFileSync("pactl", ["list", "short", what], { encoding: "utf8", env: { ...process.env, ...env } })
      .split("\n")
      .filter((line) => line.trim() !== "" && line.split("\t")[2] !== "-").length;
  return { sinkInputs: count("sink-inputs"), sourceOutputs: count("source-outputs") };
}

export interface Series {
  first: number;
  /** The value at the end of the warm-up. */
  atWarmup: number;
  last: number;
  max: number;
  /** Percent from the end of the warm-up to the end of the run. */
  growthPercent: number;
  /** Percent from the end of the warm-up to the highest value after it. */
  peakGrowthPercent: number;
}

export interface Summary {
  warmupMinute: number;
  minutes: number;
  /** Per process name; a process that was not there for the whole run is listed in `changed`. */
  pss: Record<string, Series>;
  uss: Record<string, Series>;
  anon: Record<string, Series>;
  fds: Record<string, Series>;
  threads: Record<string, Series>;
  totalPss: Series;
  totalUss: Series;
  totalAnon: Series;
  audioContexts: Series | null;
  sinkInputs: Series;
  sourceOutputs: Series;
  /** Names of processes that appeared or went away after the first sample. */
  changed: string[];
}

function series(values: Array<[number, number]>, warmupMinute: number): Series {
  const first = values[0]![1];
  // The sample closest to the end of the warm-up, not before it.
  const atWarmup = (values.find(([m]) => m >= warmupMinute) ?? values.at(-1)!)[1];
  const after = values.filter(([m]) => m >= warmupMinute).map(([, v]) => v);
  const last = values.at(-1)![1];
  const max = Math.max(...values.map(([, v]) => v));
  const maxAfter = Math.max(...(after.length ? after : [last]));
  const percent = (v: number) => (atWarmup === 0 ? (v === 0 ? 0 : Infinity) : ((v - atWarmup) / atWarmup) * 100);
  return { first, atWarmup, last, max, growthPercent: percent(last), peakGrowthPercent: percent(maxAfter) };
}

export function summarise(samples: Sample[], warmupMinute: number): Summary {
  if (samples.length === 0) throw new Error("no samples to summarise");
  const names = [...new Set(samples.flatMap((s) => s.processes.map((p) => p.name)))];
  const present = (name: string) => samples.filter((s) => s.processes.some((p) => p.name === name));
  const pick = (key: "pssKiB" | "ussKiB" | "anonKiB" | "fds" | "threads") =>
    Object.fromEntries(
      names.map((name) => [
        name,
        series(
          present(name).map((s) => [s.minute, s.processes.find((p) => p.name === name)![key]]),
          warmupMinute,
        ),
      ]),
    );
  const of = (f: (s: Sample) => number) =>
    series(
      samples.map((s) => [s.minute, f(s)]),
      warmupMinute,
    );
  const withContexts = samples.filter((s) => s.audioContexts !== null);
  return {
    warmupMinute,
    minutes: samples.at(-1)!.minute,
    pss: pick("pssKiB"),
    uss: pick("ussKiB"),
    anon: pick("anonKiB"),
    fds: pick("fds"),
    threads: pick("threads"),
    totalPss: of((s) => s.processes.reduce((n, p) => n + p.pssKiB, 0)),
    totalUss: of((s) => s.processes.reduce((n, p) => n + p.ussKiB, 0)),
    totalAnon: of((s) => s.processes.reduce((n, p) => n + p.anonKiB, 0)),
    audioContexts: withContexts.length
      ? series(
          withContexts.map((s) => [s.minute, s.audioContexts!]),
          warmupMinute,
        )
      : null,
    sinkInputs: of((s) => s.sinkInputs),
    sourceOutputs: of((s) => s.sourceOutputs),
    changed: names.filter((name) => present(name).length !== samples.length),
  };
}

const pct = (x: number) => `${x >= 0 ? "+" : ""}${x.toFixed(1)} %`;
const mib = (kib: number) => `${(kib / 1024).toFixed(1)} MiB`;

/** The text figures: growth after the warm-up per process, descriptors, threads and contexts. */
export function report(summary: Summary, heading: string): string {
  const lines = [heading];
  const width = Math.max(5, ...Object.keys(summary.pss).map((n) => n.length));
  const row = (name: string, s: Series) =>
    `    ${name.padEnd(width)}  ${mib(s.atWarmup).padStart(10)} → ${mib(s.last).padStart(10)}  ` +
    `${pct(s.growthPercent).padStart(8)}  (peak ${pct(s.peakGrowthPercent)}, first sample ${mib(s.first)})`;
  const growth = (label: string, table: Record<string, Series>, total: Series) => {
    lines.push(
      `  ${label} growth from minute ${Number(summary.warmupMinute.toFixed(2))} to minute ${summary.minutes.toFixed(1)}:`,
    );
    for (const [name, s] of Object.entries(table)) lines.push(row(name, s));
    lines.push(row("total", total));
  };
  growth("PSS", summary.pss, summary.totalPss);
  growth("USS (private memory)", summary.uss, summary.totalUss);
  growth("Anonymous memory (heaps; not moved by other programs)", summary.anon, summary.totalAnon);
  const counts = (label: string, table: Record<string, Series>) => {
    lines.push(`  ${label} (first → at warm-up → last, max):`);
    for (const [name, s] of Object.entries(table))
      lines.push(`    ${name.padEnd(width)}  ${s.first} → ${s.atWarmup} → ${s.last}, max ${s.max}`);
  };
  counts("open descriptors", summary.fds);
  counts("threads", summary.threads);
  const one = (label: string, s: Series | null) =>
    lines.push(`  ${label.padEnd(24)} ${s ? `${s.first} → ${s.atWarmup} → ${s.last}, max ${s.max}` : "not known"}`);
  one("live AudioContexts", summary.audioContexts);
  one("PulseAudio sink inputs", summary.sinkInputs);
  one("PulseAudio source outputs", summary.sourceOutputs);
  if (summary.changed.length) lines.push(`  processes not there for the whole run: ${summary.changed.join(", ")}`);
  return lines.join("\n");
}

/** One row per sample: minute, then PSS, USS, anonymous (MiB), fds and threads of each process, then the counts. */
export function writeTable(samples: Sample[], file: string): string[] {
  const names = [...new Set(samples.flatMap((s) => s.processes.map((p) => p.name)))];
  const header = [
    "minute",
    ...names.flatMap((n) => [`pss_${n}`, `uss_${n}`, `anon_${n}`, `fds_${n}`, `threads_${n}`]),
    "audio_contexts",
    "sink_inputs",
    "source_outputs",
  ];
  const rows = samples.map((s) => {
    const cells = names.flatMap((n) => {
      const p = s.processes.find((q) => q.name === n);
      return p
        ? [
            (p.pssKiB / 1024).toFixed(2),
            (p.ussKiB / 1024).toFixed(2),
            (p.anonKiB / 1024).toFixed(2),
            String(p.fds),
            String(p.threads),
          ]
        : ["NaN", "NaN", "NaN", "NaN", "NaN"];
    });
    return [
      s.minute.toFixed(2),
      ...cells,
      s.audioContexts === null ? "NaN" : String(s.audioContexts),
      String(s.sinkInputs),
      String(s.sourceOutputs),
    ].join("\t");
  });
  writeFileSync(file, [`# ${header.join("\t")}`, ...rows, ""].join("\n"));
  return names;
}

// Columns of each process in the table: PSS, USS, anonymous, descriptors, threads.
const PER_PROCESS = 5;

/** Draws the curves of `table` (see writeTable) into a PNG with gnuplot. */
export function plot(table: string, names: string[], png: string, title: string, warmupMinute: number): void {
  const column = (i: number) => `using 1:${i}`;
  const per = (offset: number) =>
    names
      .map((n, i) => `'${table}' ${column(2 + i * PER_PROCESS + offset)} with linespoints pt 7 ps 0.4 title '${n}'`)
      .join(", ");
  const base = 2 + names.length * PER_PROCESS;
  const script = [
    "set terminal pngcairo size 1400,1800 font 'sans,10'",
    `set output '${png}'`,
    "set datafile missing 'NaN'",
    "set grid",
    "set key outside right top",
    "set xlabel 'minute'",
    `set arrow from ${warmupMinute}, graph 0 to ${warmupMinute}, graph 1 nohead dashtype 2 lc rgb 'gray40'`,
    `set multiplot layout 3,2 title '${title.replace(/'/g, "")}'`,
    "set title 'PSS (MiB)'",
    `plot ${per(0)}`,
    "set title 'USS, private memory (MiB)'",
    `plot ${per(1)}`,
    "set title 'anonymous memory (MiB)'",
    `plot ${per(2)}`,
    "set title 'open file descriptors'",
    `plot ${per(3)}`,
    "set title 'threads'",
    `plot ${per(4)}`,
    "set title 'audio: live AudioContexts in the page, PulseAudio streams of the app'",
    "set yrange [0:*]",
    `plot '${table}' using 1:${base} with linespoints pt 7 ps 0.4 title 'AudioContexts', ` +
      `'${table}' using 1:${base + 1} with linespoints pt 7 ps 0.4 title 'sink inputs', ` +
      `'${table}' using 1:${base + 2} with linespoints pt 7 ps 0.4 title 'source outputs'`,
    "unset multiplot",
    "",
  ].join("\n");
  const file = join(`${png}.gp`);
  writeFileSync(file, script);
  execFileSync("gnuplot", [file], { stdio: ["ignore", "ignore", "pipe"] });
}
