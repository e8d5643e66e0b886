#!/usr/bin/env python3
"""Cold start of the app against the floor, started alternately in one run.

The floor is bench/avatar/floor.c: a minimal GTK 3 + WebKitGTK 4.1 program that opens one
960 x 600 window on a one-line page, built here with cc and pkg-config.

Cold start: from exec to the document's load event (the app prints the moment the document
finished loading, and the phases before it, when SELKA_TRACE_STARTUP is set; the floor prints it
always), each run in a fresh HOME. App and floor take turns, so a load change on the machine hits
both alike; medians are compared.

Idle memory is measured by bench/avatar alone, with one reader for app and floor that waits until
the memory has settled: the app on the sign-in screen ("no avatar"), with the avatar, and the floor.

Run inside a display session:  scripts/test-session.sh -- bench/startup/startup_bench.py build/selka-rezi
Further builds of the app may follow the first (e.g. one of an earlier commit); all take turns.
RUNS (default 7) sets the runs of each program.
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


def build_floor(directory):
    binary = os.path.join(directory, "floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", binary, os.path.join(here, "..", "avatar", "floor.c"), *flags],
                   check=True)
    return binary


def start_once(command, stream, marker):
    """Runs a program in a fresh HOME; answers {phase: ms from exec} up to the document load
    (the app's "[startup] <phase> at <ms>" lines), or None when it never reports the load."""
    home = tempfile.mkdtemp(prefix="selka-bench-")
    run = os.path.join(home, "run")
    os.makedirs(run, mode=0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, SELKA_TRACE_STARTUP="1")
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env.pop(k, None)
    pipes = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream: subprocess.PIPE}
    t0 = time.time() * 1000.0
    proc = subprocess.Popen([command], env=env, cwd=home, text=True, **pipes)
    phases = {}
    loaded = None
    for line in getattr(proc, stream):
        if line.startswith("[startup] ") and " at " in line:
            phase, at = line[len("[startup] "):].rsplit(" at ", 1)
            phases[phase] = float(at) - t0
        if line.startswith(marker):
            loaded = float(line.rsplit(" ", 1)[1]) - t0
            break
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    subprocess.run(["rm", "-rf", home])
    if loaded is None:
        return None
    phases["document loaded"] = loaded
    return phases


def main():
    with tempfile.TemporaryDirectory(prefix="selka-floor-") as directory:
        floor = build_floor(directory)
        programs = {"app": (app, "stderr", "[startup] document loaded at ")}
        # Further builds of the app, given after the first, are started in the same turns.
        for other in sys.argv[2:]:
            programs[os.path.abspath(other)] = (os.path.abspath(other), "stderr", "[startup] document loaded at ")
        programs["floor"] = (floor, "stdout", "loaded at ")
        # Warm the page cache: we measure a cold program, not a cold disk.
        for command, stream, marker in programs.values():
            start_once(command, stream, marker)
        runs_of = {name: [] for name in programs}
        names = list(programs)
        for i in range(runs):
            # Rotate which goes first, so none always follows another's exit.
            order = names[i % len(names):] + names[:i % len(names)]
            for name in order:
                phases = start_once(*programs[name])
                if phases is None:
                    print(f"a run of the {name} did not report the document load", file=sys.stderr)
                    sys.exit(1)
                runs_of[name].append(phases)

    print(f"cold start, exec to document load ({runs} runs each, in turn):")
    loaded = {name: [r["document loaded"] for r in rs] for name, rs in runs_of.items()}
    for name, values in loaded.items():
        print(f"  {name}: median {statistics.median(values):.0f} ms "
              f"(min {min(values):.0f}, max {max(values):.0f})")
        phases = [p for p in runs_of[name][0] if p != "document loaded"]
        if phases:
            steps = ", ".join(f"{p} {statistics.median(r[p] for r in runs_of[name]):.0f}" for p in phases)
            print(f"    phases, ms from exec (medians): {steps}")
    for name in loaded:
        if name != "floor":
            print(f"  {name} / floor: {statistics.median(loaded[name]) / statistics.median(loaded['floor']):.2f}")


if __name__ == "__main__":
    main()
