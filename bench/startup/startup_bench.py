#!/usr/bin/env python3
"""Cold start and idle memory of the app.

Cold start: from exec to the document's load event (the host prints the moment the document
finished loading when SELKA_TRACE_STARTUP is set), median of several runs, each in a fresh HOME.
Memory: proportional set size (PSS) of the host process and of the browser view's processes,
read from /proc/<pid>/smaps_rollup after the app has idled.

Run inside a display session:  scripts/test-session.sh -- bench/startup/startup_bench.py build/selka-rezi
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

app = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/selka-rezi")
runs = int(os.environ.get("RUNS", "7"))
idle_seconds = float(os.environ.get("IDLE_SECONDS", "8"))


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def start_once(measure_memory):
    home = tempfile.mkdtemp(prefix="selka-bench-")
    run = os.path.join(home, "run")
    os.makedirs(run, mode=0o700)
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, SELKA_TRACE_STARTUP="1")
    for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        env.pop(k, None)
    t0 = time.time() * 1000.0
    proc = subprocess.Popen([app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    loaded = None
    for line in proc.stderr:
        if line.startswith("[startup] document loaded at "):
            loaded = float(line.rsplit(" ", 1)[1]) - t0
            break
    memory = None
    if measure_memory and loaded is not None:
        time.sleep(idle_seconds)
        host = pss_kib(proc.pid)
        web = {c: (comm(c), pss_kib(c)) for c in children(proc.pid)}
        memory = (host, web)
    proc.terminate()
    proc.wait(timeout=10)
    subprocess.run(["rm", "-rf", home])
    return loaded, memory


def main():
    start_once(False)  # warm the page cache: we measure a cold app, not a cold disk
    times = []
    memory = None
    for i in range(runs):
        loaded, mem = start_once(i == runs - 1)
        if loaded is None:
            print("a run did not report the document load", file=sys.stderr)
            sys.exit(1)
        times.append(loaded)
        memory = mem or memory
    print(f"cold start, exec to document load: median {statistics.median(times):.0f} ms "
          f"(min {min(times):.0f}, max {max(times):.0f}, {runs} runs)")
    if memory:
        host, web = memory
        print(f"idle PSS after {idle_seconds:.0f} s: host {host / 1024:.1f} MiB")
        total = host
        for pid, (name, kib) in sorted(web.items()):
            print(f"  {name} (pid {pid}): {kib / 1024:.1f} MiB")
            total += kib
        print(f"  total: {total / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
