// The browser view's memory for before/after readings. PSS alone misleads on a shared machine: the
// WebKit, Mesa and LLVM code pages are split among every process that maps them, so another
// program's WebKit process starting or ending moves our PSS by megabytes. USS moves too, as those
// pages turn private when nobody else maps them; the breakdown by kind of mapping says where
// growth went, and its anonymous and heap kinds do not move with other programs.
import { memoryByKind, memoryKiB, mib, type Amount } from "../avatar/memory";
import { comm, descendants } from "../../tests/support/processTree";
import type { DrivenApp } from "../../tests/support/driver";
import { appPids } from "../../tests/support/app";
import { awaitFullCollection, type Collection } from "./collection";

export interface WebMemory extends Amount {
  byKind: Map<string, Amount>;
}

/** The WebKitWebProcesses started by the host process. */
export function webProcesses(host: number): number[] {
  return descendants(host).filter((pid) => comm(pid)?.startsWith("WebKitWebProces"));
}

/** PSS, USS (KiB) and the breakdown of every WebKitWebProcess started by the host process. */
export function webMemory(host: number): WebMemory {
  const out: WebMemory = { pss: 0, uss: 0, byKind: new Map() };
  for (const pid of webProcesses(host)) {
    const { pss, uss } = memoryKiB(pid);
    out.pss += pss;
    out.uss += uss;
    for (const [kind, amount] of memoryByKind(pid)) {
      const sum = out.byKind.get(kind) ?? { pss: 0, uss: 0 };
      sum.pss += amount.pss;
      sum.uss += amount.uss;
      out.byKind.set(kind, sum);
    }
  }
  return out;
}

/**
 * The browser view's memory after the engine's own full collection, and the wait for it. Call
 * holdSentinel before the stretch being measured.
 */
export async function settledWebMemory(
  app: DrivenApp,
  home: string,
): Promise<{ memory: WebMemory; waited: Collection }> {
  const waited = await awaitFullCollection(app);
  // Longer than the web process extension's 5 s between checks for free pages to hand back.
  await new Promise((r) => setTimeout(r, 6_000));
  return { memory: webMemory(appPids(home)[0]!), waited };
}

/** A change in KiB as signed MiB: "+1.5", "-0.3". */
export const signedMib = (kib: number) => `${kib >= 0 ? "+" : ""}${mib(kib)}`;

/** "PSS a → b MiB (±d), USS a → b MiB (±d)". */
export function describeChange(before: WebMemory, after: WebMemory): string {
  return (
    `PSS ${mib(before.pss)} → ${mib(after.pss)} MiB (${signedMib(after.pss - before.pss)}), ` +
    `USS ${mib(before.uss)} → ${mib(after.uss)} MiB (${signedMib(after.uss - before.uss)})`
  );
}

/** One line per kind of mapping whose private pages changed by at least `minKiB`. */
export function changeByKind(before: WebMemory, after: WebMemory, minKiB = 1024): string[] {
  const kinds = new Set([...before.byKind.keys(), ...after.byKind.keys()]);
  const lines: string[] = [];
  for (const kind of [...kinds].sort()) {
    const a = before.byKind.get(kind) ?? { pss: 0, uss: 0 };
    const b = after.byKind.get(kind) ?? { pss: 0, uss: 0 };
    if (Math.abs(b.uss - a.uss) < minKiB) continue;
    lines.push(`    ${kind}: USS ${mib(a.uss)} → ${mib(b.uss)} MiB (${signedMib(b.uss - a.uss)})`);
  }
  return lines;
}
