#!/usr/bin/env bash
# Builds the file-layer fuzzer with clang in build-fuzz/ and runs it on its
# seed corpus for a bounded time: arbitrary reads, seeks and start offsets on
# devices that may not seek, hide their length or deliver short reads, every
# byte checked against the device's data. Any failure fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${ZORV_FUZZ_SECONDS:-60}"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DZORV_BUILD_FUZZ=ON -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_file_ops

work=fuzz/corpus-work/file_ops
mkdir -p "$work" build-fuzz/artifacts
./build-fuzz/bin/fuzz_file_ops -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=2048 \
  -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 "$work" fuzz/corpus/file_ops
