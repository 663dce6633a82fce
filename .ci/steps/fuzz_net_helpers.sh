#!/usr/bin/env bash
# Bounded fuzz runs of the URL splitter and the status-line parser (32-bit,
# libFuzzer with ASan+UBSan). The seed corpora stay untouched; new inputs go
# to a scratch directory. FUZZ_SECONDS sets the time per target (default 30).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${FUZZ_SECONDS:-30}"
build_dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -DZORV_BUILD_FUZZ=ON -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target fuzz_parse_url fuzz_http_status

scratch="$(mktemp -d /tmp/zorv-fuzz-net.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

for target in parse_url http_status; do
  mkdir -p "$scratch/$target"
  echo "fuzzing $target for ${seconds}s"
  "$build_dir/bin/fuzz_$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$scratch/$target-" "$scratch/$target" "fuzz/corpus/$target"
done
