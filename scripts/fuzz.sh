#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (coverage, AddressSanitizer, UBSan) in
# build-fuzz/ and runs each for the given time, then prints per harness: executions, coverage
# (cov: edges, ft: features), the corpus size and the crashes, leaks, timeouts and out-of-memory
# stops found (their inputs are kept in build-fuzz/findings/<harness>/).
#
#   scripts/fuzz.sh [seconds-per-harness] [harness...]     (default: 60 s, every harness)
#   FUZZ_JOBS=2 scripts/fuzz.sh 600                        (harnesses run two at a time)
#   FUZZ_RUNS=1000000 scripts/fuzz.sh 7200                 (each stops at a million executions,
#                                                           or at the time limit)
#
# Each harness starts from its seed corpus in fuzz/corpus/<harness>/ and from what earlier runs
# found (build-fuzz/corpus/<harness>/, which the run grows); fuzz/dict/<harness>.dict is used
# when present. The exit status is 1 when any harness found anything.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-1}
runs=()
[ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$FUZZ_RUNS")

./scripts/install-deps.sh --fuzz

build_dir=$root/build-fuzz
CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLIGHTER_FUZZ=ON -DLIGHTER_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target fuzzers

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in fuzz/*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
fi

run() {
  local h=$1
  local corpus=$build_dir/corpus/$h findings=$build_dir/findings/$h
  local log=$build_dir/logs/$h.log
  mkdir -p "$corpus" "$findings" "$build_dir/logs"
  local dict=()
  [ -f "fuzz/dict/$h.dict" ] && dict=(-dict="$root/fuzz/dict/$h.dict")
  # Paths are absolute: a harness may work in a folder of its own. Standard output and error of
  # the code under test are closed (the service logs a lot); libFuzzer and the sanitizers still
  # report on their own copy of standard error.
  "$build_dir/fuzz/fuzz_$h" "$corpus" "$root/fuzz/corpus/$h" "${dict[@]}" "${runs[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" \
    </dev/null >"$log" 2>&1 || true
}

summary() {
  local h=$1 log=$build_dir/logs/$1.log
  local execs cov ft found units
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  units=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  found=$(find "$build_dir/findings/$h" -type f | wc -l)
  if grep -qE '^==[0-9]+==ERROR|runtime error:|fuzz invariant broken|Test unit written' "$log" &&
    [ "$found" -eq 0 ]; then
    found=1
  fi
  printf '%-20s %12s %8s %8s %8s %8s\n' "$h" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${units:-?}" "$found"
  [ "$found" -eq 0 ]
}

running=0
for h in "${harnesses[@]}"; do
  if [ ! -x "$build_dir/fuzz/fuzz_$h" ]; then
    echo "no harness $h" >&2
    exit 2
  fi
  echo "fuzzing $h for ${seconds}s" >&2
  run "$h" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-20s %12s %8s %8s %8s %8s\n' harness executions cov ft corpus found
for h in "${harnesses[@]}"; do
  summary "$h" || status=1
done
exit $status
