#!/usr/bin/env bash
# Builds every libFuzzer target and runs each for a while. The local stack's targets build with
# clang 14 (cmake -S localstack), the host's with clang 16 (cmake -S host/fuzz), each in its own
# build folder beside the main build.
#
#   scripts/fuzz-all.sh [seconds]      # seconds per target; default FUZZ_SECONDS or 20
#
# Targets run side by side, one per core (FUZZ_JOBS, default nproc): each still gets its full time
# on a core of its own, and two cores finish the set in half the time.
#
#   FUZZ_SECONDS=600 FUZZ_PARALLEL=1 scripts/fuzz-all.sh   # the long run: all targets at once
#   FUZZ_TARGETS="manifest handover" scripts/fuzz-all.sh   # only some
#
# The seeds (localstack/fuzz/seeds/<target>, host/fuzz/seeds/<target>) hold every input that ever
# made a target fail, so each run repeats them first. A new failing input is written to
# build/fuzz/artifacts and makes the script fail. The figures of each run (executions, coverage,
# features, time) go to build/fuzz/report.txt.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-20}}"
out="$root/build/fuzz"
localstack_targets=(multipart token websocket)
host_targets=(session_file handover deep_link manifest)
targets=(${FUZZ_TARGETS:-${localstack_targets[*]} ${host_targets[*]}})
mkdir -p "$out/artifacts" "$out/logs"

want() { [[ " ${targets[*]} " == *" $1 "* ]]; }
build_targets() {  # source-dir build-dir c-compiler cxx-compiler prefix targets...
  local src=$1 dir=$2 cc=$3 cxx=$4 prefix=$5
  shift 5
  local names=()
  for t in "$@"; do want "$t" && names+=("${prefix}_$t"); done
  ((${#names[@]})) || return 0
  cmake -S "$src" -B "$dir" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSELKA_FUZZ=ON >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; exit 1; }
  cmake --build "$dir" --target "${names[@]}" -j2 >"$dir.build.log" 2>&1 ||
    { tail -40 "$dir.build.log" >&2; exit 1; }
}
echo "[fuzz] building"
mkdir -p "$root/build"
build_targets "$root/localstack" "$root/build/fuzz-localstack" clang-14 clang++-14 localstack_fuzz \
  "${localstack_targets[@]}"
build_targets "$root/host/fuzz" "$root/build/fuzz-host" clang-16 clang++-16 host_fuzz \
  "${host_targets[@]}"

run_one() {
  local t=$1 bin dir
  if [[ " ${host_targets[*]} " == *" $t "* ]]; then
    bin="$root/build/fuzz-host/host_fuzz_$t" dir="$root/host/fuzz"
  else
    bin="$root/build/fuzz-localstack/localstack_fuzz_$t" dir="$root/localstack/fuzz"
  fi
  local corpus="$out/corpus-$t" log="$out/logs/$t.log" args=()
  mkdir -p "$corpus"
  [[ -f "$dir/$t.dict" ]] && args+=("-dict=$dir/$t.dict")
  "$bin" "${args[@]}" -max_total_time="$seconds" -max_len=65536 -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$t-" "$corpus" "$dir/seeds/$t" >"$log" 2>&1 || true
}

# One summary line per target from libFuzzer's log: its last status line and final statistics.
summarize() {
  local t=$1 log="$out/logs/$1.log" status execs crashes
  status=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+' || true)
  execs=$(grep -oE 'stat::number_of_executed_units: [0-9]+' "$log" | grep -oE '[0-9]+$' || echo "?")
  crashes=$(find "$out/artifacts" -name "$t-*" | wc -l)
  printf '%-13s %4ss  executions %10s  %s  failing inputs %s\n' "$t" "$seconds" "$execs" \
    "${status:-no status line}" "$crashes"
}

rm -f "$out/artifacts/"*
if [[ "${FUZZ_PARALLEL:-0}" == 1 ]]; then
  echo "[fuzz] ${targets[*]}: ${seconds}s each, all at once"
  pids=()
  for t in "${targets[@]}"; do
    nice -n 10 bash -c "$(declare -f run_one); root='$root' out='$out' seconds='$seconds' \
      host_targets=(${host_targets[*]}); run_one $t" &
    pids+=($!)
  done
  wait "${pids[@]}"
else
  jobs=${FUZZ_JOBS:-$(nproc)}
  running=0
  for t in "${targets[@]}"; do
    if ((running >= jobs)); then
      wait -n
      running=$((running - 1))
    fi
    echo "[fuzz] $t for ${seconds}s"
    run_one "$t" &
    running=$((running + 1))
  done
  wait
fi

{
  echo "# fuzz run $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(nproc) cores, parallel=${FUZZ_PARALLEL:-0}, jobs=${FUZZ_JOBS:-$(nproc)}"
  for t in "${targets[@]}"; do summarize "$t"; done
} | tee "$out/report.txt"
if compgen -G "$out/artifacts/*" >/dev/null; then
  echo "[fuzz] failing inputs in $out/artifacts; the logs are in $out/logs" >&2
  for log in "$out"/logs/*.log; do grep -E -A12 '^==[0-9]+==ERROR|deadly signal' "$log" | head -30 >&2 || true; done
  exit 1
fi
echo "[fuzz] no failures"
