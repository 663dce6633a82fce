#!/usr/bin/env bash
# Long fuzz runs (not part of CI): every libFuzzer target under fuzz/ at once,
# one process each, with ASan+UBSan and leak checking, for SECONDS each
# (default 1800). Each target starts from its seed corpus fuzz/corpus/<target>
# and collects new inputs in a work directory; afterwards the new inputs that
# add coverage are merged into the seed corpus (set-cover merge, so that the
# corpus stays small), and the final libFuzzer statistics are printed.
#
#   scripts/fuzz_long.sh [SECONDS] [WORKDIR]
#
# Crashes, leaks, time-outs and out-of-memory inputs land in WORKDIR/<target>/
# artifacts; the script exits non-zero when any target found one.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-1800}"
work="${2:-/tmp/zorv-fuzz-long}"
build_dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DZORV_BUILD_FUZZ=ON -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" >/dev/null

export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Inputs of the stream targets hold whole responses and bodies.
max_len_of() { case "$1" in http_response|net_stream) echo 20000 ;; *) echo 8192 ;; esac; }
timeout_of() { case "$1" in http_response|net_stream) echo 20 ;; *) echo 10 ;; esac; }

targets=()
for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts" "fuzz/corpus/$t"
  # A copy, so that rebuilding meanwhile does not pull the program from under the run.
  cp "$build_dir/bin/fuzz_$t" "$work/$t/fuzz_$t"
  "$work/$t/fuzz_$t" -max_total_time="$seconds" -max_len="$(max_len_of "$t")" -timeout="$(timeout_of "$t")" \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/$t/artifacts/" \
    "$work/$t/corpus" "fuzz/corpus/$t" >"$work/$t/log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  wait "${pids[$i]}" || status=1
  "$work/$t/fuzz_$t" -set_cover_merge=1 -max_len="$(max_len_of "$t")" "fuzz/corpus/$t" "$work/$t/corpus" \
    >"$work/$t/merge.log" 2>&1 || status=1
  echo "== $t: $(grep -E '^#[0-9]+.*DONE' "$work/$t/log" | tail -n1)"
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$t/log" || true
  echo "   corpus: $(ls "fuzz/corpus/$t" | wc -l) files; findings: $(ls "$work/$t/artifacts" | wc -l)"
done
exit "$status"
