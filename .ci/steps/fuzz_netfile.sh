#!/usr/bin/env bash
# Bounded fuzz runs of the stream opening and the stream reader, starting
# from the seed corpora. Findings fail the step; the working corpus lives in
# a temporary directory so the repository's seeds stay as they are.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${ZORV_FUZZ_SECONDS:-30}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZORV_BUILD_FUZZ=ON -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_http_response fuzz_net_stream

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
for target in http_response net_stream; do
  mkdir -p "$work/$target"
  echo "fuzz_$target: ${seconds}s"
  ./build-fuzz/bin/fuzz_$target -max_total_time="$seconds" -max_len=20000 -timeout=20 \
    -artifact_prefix="$work/" -print_final_stats=1 "$work/$target" "fuzz/corpus/$target" 2>&1 \
    | grep -E '^(#[0-9]+.*DONE|Done|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==ERROR|SUMMARY)' || true
  if ls "$work"/crash-* "$work"/timeout-* "$work"/leak-* >/dev/null 2>&1; then
    echo "fuzz_$target found a failing input:" >&2
    for f in "$work"/crash-* "$work"/timeout-* "$work"/leak-*; do [ -e "$f" ] && xxd "$f" | head -20 >&2; done
    exit 1
  fi
done
