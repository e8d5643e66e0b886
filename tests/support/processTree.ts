// A program's process tree from /proc, for tests and benchmarks that watch all of an app's processes.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";

/** Every process below `pid`, children first found first. */
export function descendants(pid: number): number[] {
  const out: number[] = [];
  const walk = (p: number) => {
    let tasks: string[];
    try {
      tasks = readdirSync(`/proc/${p}/task`);
    } catch {
      return;
    }
    for (const tid of tasks) {
      let kids: number[];
      try {
        kids = readFileSync(`/proc/${p}/task/${tid}/children`, "utf8").split(/\s+/).filter(Boolean).map(Number);
      } catch {
        continue;
      }
      for (const k of kids) {
        out.push(k);
        walk(k);
      }
    }
  };
  walk(pid);
  return out;
}

/** The process's command name; null once it has gone. */
export function comm(pid: number): string | null {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return null;
  }
}

/** PSS in MiB of every WebKitWebProcess started by the host process `host`. */
export function webProcessPss(host: number): number {
  let kib = 0;
  for (const pid of webProcesses(host)) {
    const m = /Pss:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    kib += Number(m?.[1] ?? 0);
  }
  return kib / 1024;
}

const CLK_TCK = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

/** The fields of /proc/<pid>/stat after the command name, from the state on; null once it has gone. */
function statFields(pid: number): string[] | null {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  } catch {
    return null;
  }
}

/** The parent's pid; 0 once the process has gone. */
export function parentPid(pid: number): number {
  return Number(statFields(pid)?.[1] ?? 0);
}

/** User + system CPU time of a process in seconds, its ended threads included; 0 once it has gone. */
export function cpuSeconds(pid: number): number {
  const fields = statFields(pid);
  return fields ? (Number(fields[11]) + Number(fields[12])) / CLK_TCK : 0;
}

/** The web processes started by the host process `host`. */
export function webProcesses(host: number): number[] {
  return descendants(host).filter((pid) => comm(pid)?.startsWith("WebKitWebProces"));
}

/** The files mapped by `pid` whose path ends in `name`. */
export function mappedFiles(pid: number, name: string): string[] {
  const paths = readFileSync(`/proc/${pid}/maps`, "utf8")
    .split("\n")
    .map((line) => line.split(/\s+/).slice(5).join(" "))
    .filter((path) => path.endsWith(name));
  return [...new Set(paths)];
}
