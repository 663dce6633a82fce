#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/ and runs the AIFF
# opener on its seed corpus for a bounded time. Any crash, hang, leak or
# sanitizer report fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${ZORV_FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZORV_BUILD_FUZZ=ON -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_aiff_open

work=fuzz/corpus-work/aiff_open
mkdir -p "$work" build-fuzz/artifacts
./build-fuzz/bin/fuzz_aiff_open -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 "$work" fuzz/corpus/aiff_open
