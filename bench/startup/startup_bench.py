#!/usr/bin/env python3
"""Cold start and idle memory of the app against the floor, started alternately in one run.

The floor is bench/avatar/floor.c: a minimal GTK 3 + WebKitGTK 4.1 program that opens one
960 x 600 window on a one-line page, built here with cc and pkg-config.

Cold start: from exec to the document's load event (the app prints the moment the document
finished loading when SELKA_TRACE_STARTUP is set; the floor prints it always), each run in a fresh
HOME. App and floor take turns, so a load change on the machine hits both alike; medians are
compared. Memory: PSS and USS (private pages) of every process of each program, read from
/proc/<pid>/smaps_rollup after it has idled. A fresh HOME has no session, so the app idles on the
sign-in screen, without the avatar (bench/avatar measures it with the avatar).

Run inside a display session:  scripts/test-session.sh -- bench/startup/startup_bench.py build/selka-rezi
RUNS (default 7) sets the runs of each program, IDLE_SECONDS (default 8) the idle time.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
app = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/selka-rezi")
runs = int(os.environ.get("RUNS", "7"))
idle_seconds = float(os.environ.get("IDLE_SECONDS", "8"))


def memory_kib(pid):
    """PSS and USS of one process in KiB."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if rest.strip().endswith("kB"):
                    fields[key] = int(rest.split()[0])
    except OSError:
        pass
    return fields.get("Pss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def descendants(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                for child in (int(c) for c in f.read().split()):
                    out += [child] + descendants(child)
    except OSError:
        pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def build_floor(directory):
    binary = os.path.join(directory, "floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", binary, os.path.join(here, "..", "avatar", "floor.c"), *flags],
                   check=True)
    return binary


def start_once(command, stream, marker, measure_memory):
    """Runs a program in a fresh HOME; answers (ms from exec to document load, memory or None)."""
    home = tempfile.mkdtemp(prefix="selka-bench-")
    run = os.path.join(home, "run")
    os.makedirs(run, mode=0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, SELKA_TRACE_STARTUP="1")
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env.pop(k, None)
    pipes = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream: subprocess.PIPE}
    t0 = time.time() * 1000.0
    proc = subprocess.Popen([command], env=env, cwd=home, text=True, **pipes)
    loaded = None
    for line in getattr(proc, stream):
        if line.startswith(marker):
            loaded = float(line.rsplit(" ", 1)[1]) - t0
            break
    memory = None
    if measure_memory and loaded is not None:
        time.sleep(idle_seconds)
        memory = [(comm(p), *memory_kib(p)) for p in [proc.pid, *descendants(proc.pid)]]
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    subprocess.run(["rm", "-rf", home])
    return loaded, memory


def show_memory(label, memory):
    pss = sum(m[1] for m in memory)
    uss = sum(m[2] for m in memory)
    print(f"  {label}: PSS {pss / 1024:.1f} MiB (USS {uss / 1024:.1f} MiB)")
    for name, p, u in memory:
        print(f"    {name}: {p / 1024:.1f} MiB ({u / 1024:.1f} MiB)")
    return pss, uss


def main():
    with tempfile.TemporaryDirectory(prefix="selka-floor-") as directory:
        floor = build_floor(directory)
        programs = {
            "app": (app, "stderr", "[startup] document loaded at "),
            "floor": (floor, "stdout", "loaded at "),
        }
        # Warm the page cache: we measure a cold program, not a cold disk.
        for command, stream, marker in programs.values():
            start_once(command, stream, marker, False)
        times = {name: [] for name in programs}
        memory = {name: [] for name in programs}
        for i in range(runs):
            # Alternate which goes first, so neither always follows the other's exit.
            order = ["app", "floor"] if i % 2 == 0 else ["floor", "app"]
            for name in order:
                loaded, mem = start_once(*programs[name], i >= runs - 3)
                if loaded is None:
                    print(f"a run of the {name} did not report the document load", file=sys.stderr)
                    sys.exit(1)
                times[name].append(loaded)
                if mem:
                    memory[name].append(mem)

    print(f"cold start, exec to document load ({runs} runs each, alternating):")
    for name, values in times.items():
        print(f"  {name}: median {statistics.median(values):.0f} ms "
              f"(min {min(values):.0f}, max {max(values):.0f})")
    print(f"  app / floor: {statistics.median(times['app']) / statistics.median(times['floor']):.2f}")

    print(f"idle memory after {idle_seconds:.0f} s, the last {len(memory['app'])} runs of each "
          "(app on the sign-in screen, no avatar); each program's run of median PSS:")
    medians = {}
    for name, runs_memory in memory.items():
        ranked = sorted(runs_memory, key=lambda m: sum(p for _, p, _ in m))
        medians[name] = show_memory(name, ranked[len(ranked) // 2])
    print(f"  app / floor: PSS {medians['app'][0] / medians['floor'][0]:.2f}, "
          f"USS {medians['app'][1] / medians['floor'][1]:.2f}")


if __name__ == "__main__":
    main()
