#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, 32-bit, ASan+UBSan) in build-fuzz/ and
# runs each named target for SECONDS on its seed corpus, in parallel. Any
# crash, hang, leak or sanitizer report fails the run and leaves the input in
# build-fuzz/artifacts/.
#   scripts/fuzz.sh SECONDS [TARGET...]      default: every target under fuzz/
#   ZORV_FUZZ_MERGE=1 scripts/fuzz.sh ...   afterwards merge the new inputs that
#                                           add coverage into fuzz/corpus/<target>/
#                                           (set-cover merge: the seeds stay small)
# The long runs are `ZORV_FUZZ_MERGE=1 scripts/fuzz.sh 1800`.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Per-target limits: the longest input worth trying and the slowest run that
# is not a hang (stream targets wait on loopback sockets).
max_len() { case "$1" in http_response|net_stream) echo 20000 ;; *) echo 8192 ;; esac; }
run_timeout() { case "$1" in http_response|net_stream) echo 20 ;; *) echo 10 ;; esac; }

build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DZORV_BUILD_FUZZ=ON -DZORV_WERROR=ON -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
work="$(mktemp -d /tmp/zorv-fuzz.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"

pids=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  # A copy, so that a rebuild meanwhile does not pull the program from under a long run.
  cp "$build/bin/fuzz_$target" "$work/fuzz_$target"
  "$work/fuzz_$target" -max_total_time="$seconds" -max_len="$(max_len "$target")" \
    -timeout="$(run_timeout "$target")" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$target-" "$work/$target" "fuzz/corpus/$target" \
    > "$work/$target.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  summary=$(grep -E '^#[0-9]+.*DONE' "$work/$target.log" | tail -1 || true)
  echo "fuzz_$target: $status ${summary}"
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$target.log" | sed 's/^/  /' || true
  if [ "$status" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|Test unit written' "$work/$target.log" | head -20 >&2 || true
  fi
done

if [ "${ZORV_FUZZ_MERGE:-0}" = 1 ] && [ "$failed" = 0 ]; then
  for target in "${targets[@]}"; do
    "$work/fuzz_$target" -set_cover_merge=1 -max_len="$(max_len "$target")" "fuzz/corpus/$target" "$work/$target" \
      >/dev/null 2>&1
    echo "fuzz_$target: corpus now $(ls "fuzz/corpus/$target" | wc -l) files"
  done
fi
exit "$failed"
