// glibc's allocator inside a running process, asked through gdb: what it holds for live blocks and
// what it keeps mapped, and a trim that hands its free pages back. Smaps cannot tell a freed page
// that glibc keeps from a live one; these can. gdb attaches as a debugger, so the benchmarks that
// use this run as root (or with ptrace allowed) and skip the reading when it cannot attach.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export interface MallocStats {
  /** Bytes of address space glibc has taken from the system, mmapped blocks included. */
  systemBytes: number;
  /** Bytes in blocks handed out and not yet freed, mmapped blocks included. */
  inUseBytes: number;
}

function gdb(pid: number, commands: string[]): void {
  execFileSync("gdb", ["-p", String(pid), "-batch", ...commands.flatMap((c) => ["-ex", c])], { stdio: "pipe" });
}

/**
 * glibc's own totals for `pid`, from malloc_stats(). It prints to the process's standard error,
 * so that is pointed at a file for the call and put back after it. Null when gdb cannot attach.
 */
export function mallocStats(pid: number): MallocStats | null {
  const dir = mkdtempSync(join(tmpdir(), "malloc-stats-"));
  const file = join(dir, "stats");
  try {
    gdb(pid, [
      "set $saved = (int) dup(2)",
      // O_WRONLY | O_CREAT | O_TRUNC, mode 0600
      `set $fd = (int) open("${file}", 577, 384)`,
      "call (int) dup2($fd, 2)",
      "call (void) malloc_stats()",
      "call (int) dup2($saved, 2)",
      "call (int) close($fd)",
      "call (int) close($saved)",
    ]);
    const text = readFileSync(file, "utf8");
    // The last block is the total over every arena, mmapped blocks included.
    const total = text.slice(text.lastIndexOf("Total (incl. mmap):"));
    const field = (name: string) => Number(new RegExp(`${name} bytes\\s*=\\s*(\\d+)`).exec(total)?.[1] ?? NaN);
    const stats = { systemBytes: field("system"), inUseBytes: field("in use") };
    return Number.isFinite(stats.systemBytes) && Number.isFinite(stats.inUseBytes) ? stats : null;
  } catch {
    return null;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** Asks glibc in `pid` to give its free pages back; the reason when gdb cannot attach. */
export function mallocTrim(pid: number): string | null {
  try {
    gdb(pid, ["call (int) malloc_trim(0)"]);
    return null;
  } catch (error) {
    return String(error).split("\n")[0]!;
  }
}

/** Bytes glibc holds for live blocks over all of `pids`; null when gdb cannot attach to one. */
export function liveMallocBytes(pids: readonly number[]): number | null {
  let sum = 0;
  for (const pid of pids) {
    const stats = mallocStats(pid);
    if (!stats) return null;
    sum += stats.inUseBytes;
  }
  return sum;
}
