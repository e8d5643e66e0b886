// Memory of a program's process tree from /proc: PSS and USS per process, and where each process's
// memory goes by kind of mapping, so that two programs measured in one run can be compared part by
// part rather than only in total.
import { readFileSync } from "node:fs";
import { comm, descendants } from "../../tests/support/processTree";

export { comm, descendants };

export interface Amount {
  pss: number;
  uss: number;
}

/** PSS, and the private part alone (USS), in KiB. */
export function memoryKiB(pid: number): Amount {
  try {
    const fields = new Map(
      readFileSync(`/proc/${pid}/smaps_rollup`, "utf8")
        .split("\n")
        .map((l) => l.split(/:\s+/))
        .map(([key, value]) => [key, Number.parseInt(value ?? "0", 10)] as const),
    );
    return {
      pss: fields.get("Pss") ?? 0,
      uss: (fields.get("Private_Clean") ?? 0) + (fields.get("Private_Dirty") ?? 0),
    };
  } catch {
    return { pss: 0, uss: 0 };
  }
}

/** The kind of a mapping, from its name and permissions in smaps: what the comparison groups by. */
export function mappingKind(name: string, perms = ""): string {
  // Nameless executable pages are code made at run time: JavaScriptCore's JIT and the shaders
  // llvmpipe compiles with LLVM.
  if (name === "" && perms.includes("x")) return "anonymous executable (JIT: JavaScript, llvmpipe shaders)";
  if (name === "") return "anonymous (JS heap, malloc arenas, GL buffers, thread stacks)";
  if (name === "[heap]") return "[heap] (brk malloc)";
  if (name.startsWith("[stack")) return "[stack]";
  if (name.startsWith("[")) return "other kernel mappings";
  if (name.startsWith("/memfd:") || name.startsWith("/dev/shm") || name.startsWith("/SYSV")) {
    return "shared memory (memfd, /dev/shm)";
  }
  if (name.startsWith("/dev/")) return "device mappings";
  if (/libLLVM|libgallium|\/dri\/|libGLX_mesa|libEGL_mesa|libglapi/.test(name)) return "Mesa and LLVM code";
  if (/libwebkit|libjavascriptcore/.test(name)) return "WebKit and JavaScriptCore code";
  if (/\.so(\.|$)/.test(name)) return "other libraries";
  if (/fonts?\//.test(name) || /\.(ttf|otf|ttc|pcf)/.test(name)) return "fonts";
  return "other files";
}

/** Sums PSS and USS of one process's mappings by their kind. */
export function memoryByKind(pid: number): Map<string, Amount> {
  const out = new Map<string, Amount>();
  let text: string;
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return out;
  }
  let current: Amount | null = null;
  for (const line of text.split("\n")) {
    // A mapping's header: "start-end perms offset dev inode [name]".
    const header = /^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (header) {
      const kind = mappingKind(header[2]!.trim(), header[1]!);
      current = out.get(kind) ?? { pss: 0, uss: 0 };
      out.set(kind, current);
      continue;
    }
    if (!current) continue;
    const field = /^(Pss|Private_Clean|Private_Dirty):\s+(\d+) kB/.exec(line);
    if (!field) continue;
    const kib = Number(field[2]);
    if (field[1] === "Pss") current.pss += kib;
    else current.uss += kib;
  }
  return out;
}

export interface ProcessMemory extends Amount {
  pid: number;
  name: string;
  byKind: Map<string, Amount>;
}

export interface TreeMemory extends Amount {
  parts: ProcessMemory[];
}

/**
 * Memory of a process and all its descendants. PSS shares the WebKit libraries among every process
 * mapping them, including other programs' on a busy machine; USS does not.
 */
export function treeMemory(root: number): TreeMemory {
  const parts = [root, ...descendants(root)].map((pid) => ({
    pid,
    name: comm(pid) ?? "?",
    ...memoryKiB(pid),
    byKind: memoryByKind(pid),
  }));
  return {
    pss: parts.reduce((sum, p) => sum + p.pss, 0),
    uss: parts.reduce((sum, p) => sum + p.uss, 0),
    parts,
  };
}

export interface SettledMemory {
  memory: TreeMemory;
  /** Seconds from the call to the reading. */
  seconds: number;
  /** False when the memory still moved at the time limit. */
  settled: boolean;
}

/**
 * Memory of a program's process tree once it has settled: read after `minSeconds`, then every
 * `stepSeconds` until two readings in a row differ by less than `toleranceKiB` of USS (a page that
 * is still collecting its start-up garbage, or still loading, keeps moving), up to `maxSeconds`.
 * The app and the floor are read by this one function in every benchmark, so their figures compare.
 */
export async function settledTreeMemory(
  root: number,
  { minSeconds = 15, maxSeconds = 60, stepSeconds = 3, toleranceKiB = 1024 } = {},
): Promise<SettledMemory> {
  const started = Date.now();
  const sleep = (s: number) => new Promise((r) => setTimeout(r, s * 1000));
  await sleep(minSeconds);
  let previous = treeMemory(root);
  for (;;) {
    await sleep(stepSeconds);
    const current = treeMemory(root);
    const seconds = (Date.now() - started) / 1000;
    const settled = Math.abs(current.uss - previous.uss) < toleranceKiB;
    if (settled || seconds >= maxSeconds) return { memory: current, seconds, settled };
    previous = current;
  }
}

/** Process names stripped of what differs between programs (the host's own name). */
function role(name: string, index: number): string {
  return index === 0 ? "main process" : name;
}

export const mib = (kib: number) => (kib / 1024).toFixed(1);

/**
 * Lines comparing programs process role by process role and, inside each, kind by kind (PSS, USS
 * in brackets, MiB). Kinds below 1 MiB in every program are left out.
 */
export function compareByKind(programs: Array<{ label: string; memory: TreeMemory }>): string[] {
  const roles = new Map<string, Array<ProcessMemory | undefined>>();
  programs.forEach(({ memory }, column) => {
    memory.parts.forEach((part, index) => {
      const key = role(part.name, index);
      const row = roles.get(key) ?? new Array<ProcessMemory | undefined>(programs.length).fill(undefined);
      // Two processes of one name (none today) would be summed into the first.
      row[column] ??= part;
      roles.set(key, row);
    });
  });
  const cell = (a: Amount | undefined) =>
    a ? `${mib(a.pss).padStart(6)} (${mib(a.uss).padStart(6)})` : "     -          ";
  const lines = [`${"".padEnd(60)}${programs.map((p) => p.label.padEnd(18)).join("")}`];
  for (const [name, row] of roles) {
    lines.push(`${name.padEnd(60)}${row.map((p) => cell(p).padEnd(18)).join("")}`);
    const kinds = new Set(row.flatMap((p) => (p ? [...p.byKind.keys()] : [])));
    for (const kind of [...kinds].sort()) {
      const amounts = row.map((p) => p?.byKind.get(kind));
      if (amounts.every((a) => (a?.pss ?? 0) < 1024 && (a?.uss ?? 0) < 1024)) continue;
      lines.push(`  ${kind.padEnd(58)}${amounts.map((a) => cell(a).padEnd(18)).join("")}`);
    }
  }
  return lines;
}
