// @vitest-environment node
import { spawn } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { descendants } from "../../tests/support/processTree";
import {
  plot,
  ProcessNames,
  readProcess,
  report,
  roleOf,
  summarise,
  writeTable,
  type ProcessSample,
  type Sample,
} from "./measure";

const proc = (name: string, pssKiB: number, fds = 10, threads = 5): ProcessSample => ({
  pid: name.length,
  name,
  pssKiB,
  ussKiB: pssKiB / 2,
  anonKiB: pssKiB / 4,
  fds,
  threads,
});
const sample = (minute: number, processes: ProcessSample[], audioContexts: number | null = 1): Sample => ({
  minute,
  processes,
  audioContexts,
  sinkInputs: 1,
  sourceOutputs: 1,
});

describe("summarise", () => {
  it("measures growth from the end of the warm-up, not from the start", () => {
    const s = summarise(
      [
        sample(0, [proc("host", 50_000), proc("web", 100_000, 30)]),
        sample(5, [proc("host", 90_000), proc("web", 180_000, 31)]),
        sample(10, [proc("host", 100_000), proc("web", 200_000, 40)]),
        sample(20, [proc("host", 110_000), proc("web", 200_000, 35)]),
        sample(30, [proc("host", 103_000), proc("web", 202_000, 40)]),
      ],
      10,
    );
    expect(s.pss.host).toMatchObject({ first: 50_000, atWarmup: 100_000, last: 103_000, max: 110_000 });
    expect(s.pss.host!.growthPercent).toBeCloseTo(3);
    expect(s.pss.host!.peakGrowthPercent).toBeCloseTo(10);
    expect(s.pss.web!.growthPercent).toBeCloseTo(1);
    expect(s.totalPss.growthPercent).toBeCloseTo(((305_000 - 300_000) / 300_000) * 100);
    expect(s.fds.web).toMatchObject({ first: 30, atWarmup: 40, last: 40, max: 40 });
    expect(s.changed).toEqual([]);
    expect(s.minutes).toBe(30);
  });

  it("takes the first sample at or after the warm-up when none falls on it", () => {
    const s = summarise(
      [sample(0, [proc("host", 10)]), sample(9.2, [proc("host", 20)]), sample(10.3, [proc("host", 30)])],
      10,
    );
    expect(s.pss.host!.atWarmup).toBe(30);
    expect(s.pss.host!.growthPercent).toBe(0);
  });

  it.each([
    ["a process that went away", [["host", "web"], ["host", "web"], ["host"]], ["web"]],
    ["a process that came later", [["host"], ["host", "web"], ["host", "web"]], ["web"]],
    [
      "the same processes throughout",
      [
        ["host", "web"],
        ["host", "web"],
        ["host", "web"],
      ],
      [],
    ],
  ])("lists %s", (_, present, changed) => {
    const s = summarise(
      present.map((names, i) =>
        sample(
          i,
          names.map((n) => proc(n, 1000)),
        ),
      ),
      1,
    );
    expect(s.changed).toEqual(changed);
  });

  it("leaves out samples in which the page did not answer, and says when it never did", () => {
    const some = summarise(
      [sample(0, [proc("host", 1)], 2), sample(1, [proc("host", 1)], null), sample(2, [proc("host", 1)], 5)],
      1,
    );
    expect(some.audioContexts).toMatchObject({ first: 2, atWarmup: 5, last: 5, max: 5 });
    const none = summarise([sample(0, [proc("host", 1)], null)], 0);
    expect(none.audioContexts).toBeNull();
    expect(report(none, "x")).toMatch(/live AudioContexts\s+not known/);
  });

  it("refuses an empty run", () => {
    expect(() => summarise([], 10)).toThrow("no samples");
  });
});

describe("reading processes", () => {
  const children: Array<ReturnType<typeof spawn>> = [];
  afterEach(() => {
    for (const c of children.splice(0)) c.kill("SIGKILL");
  });

  it("counts this process's descriptors as they are opened and closed", () => {
    const before = readProcess(process.pid)!;
    expect(before.pssKiB).toBeGreaterThan(1000);
    expect(before.threads).toBeGreaterThan(0);
    expect(before.ussKiB).toBeGreaterThan(0);
    expect(before.ussKiB).toBeLessThanOrEqual(before.pssKiB);
    expect(before.anonKiB).toBeGreaterThan(0);
    expect(before.anonKiB).toBeLessThanOrEqual(before.ussKiB);
    const fds = [openSync("/dev/null", "r"), openSync("/dev/null", "r"), openSync("/dev/null", "r")];
    expect(readProcess(process.pid)!.fds).toBe(before.fds + 3);
    for (const fd of fds) closeSync(fd);
    expect(readProcess(process.pid)!.fds).toBe(before.fds);
  });

  it("finds grandchildren and gives up quietly on a process that is gone", async () => {
    const child = spawn("sh", ["-c", "sleep 30 & wait"], { stdio: "ignore" });
    children.push(child);
    const pid = child.pid!;
    const names = () => descendants(pid).map((p) => readFileSync(`/proc/${p}/comm`, "utf8").trim());
    // The shell forks before the child becomes sleep.
    for (let i = 0; i < 100 && names()[0] !== "sleep"; i += 1) await new Promise((r) => setTimeout(r, 50));
    const below = descendants(pid);
    expect(names()).toEqual(["sleep"]);
    expect(descendants(process.pid)).toEqual(expect.arrayContaining([pid, below[0]]));
    const gone = spawn("true");
    await new Promise((r) => gone.on("exit", r));
    expect(readProcess(gone.pid!)).toBeNull();
    expect(descendants(gone.pid!)).toEqual([]);
  });

  it.each([
    ["WebKitWebProces", "web"],
    ["WebKitNetworkPr", "network"],
    ["WebKitGPUProces", "gpu"],
    ["bwrap", "bwrap"],
  ])("names %s as %s", (comm, role) => expect(roleOf(comm)).toBe(role));

  it("numbers processes of one role and keeps each name for its pid", () => {
    const names = new ProcessNames();
    expect([names.nameOf(10, "web"), names.nameOf(11, "web"), names.nameOf(10, "web")]).toEqual(["web", "web2", "web"]);
    expect(names.nameOf(12, "web")).toBe("web3");
  });
});

describe("table and plot", () => {
  let dir: string | undefined;
  afterEach(() => {
    if (dir) rmSync(dir, { recursive: true, force: true });
    dir = undefined;
  });

  it("writes a row per sample with gaps for absent processes, and gnuplot draws it", () => {
    dir = mkdtempSync(join(tmpdir(), "soak-plot-"));
    const samples = [
      sample(0, [proc("host", 2048, 12, 8), proc("web", 4096, 20, 30)]),
      sample(1, [proc("host", 3072, 13, 9)], null),
      sample(2, [proc("host", 3072, 13, 9), proc("web", 4096, 21, 30)], 2),
    ];
    const table = join(dir, "soak.tsv");
    const names = writeTable(samples, table);
    expect(names).toEqual(["host", "web"]);
    const lines = readFileSync(table, "utf8").trim().split("\n");
    expect(lines[0]).toBe(
      "# minute\tpss_host\tuss_host\tanon_host\tfds_host\tthreads_host\tpss_web\tuss_web\tanon_web\tfds_web\tthreads_web\taudio_contexts\tsink_inputs\tsource_outputs",
    );
    expect(lines[2]!.split("\t")).toEqual([
      "1.00",
      "3.00",
      "1.50",
      "0.75",
      "13",
      "9",
      "NaN",
      "NaN",
      "NaN",
      "NaN",
      "NaN",
      "NaN",
      "1",
      "1",
    ]);
    const png = join(dir, "soak.png");
    plot(table, names, png, "a test's plot", 1);
    expect(readFileSync(png).subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  });
});
