#!/usr/bin/env bash
# Builds everything and runs the test suites.
#   scripts/test.sh              plain 32-bit build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
# Both build with warnings as errors, as CI does: a new warning fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

build_dir=build
cmake_args=(-DZORV_WERROR=ON)
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  cmake_args+=(-DZORV_SANITIZE=ON -DZORV_BUILD_BENCH=OFF)
  export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=0:allocator_may_return_null=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
fi
jobs=$(nproc)
cmake -S . -B "$build_dir" "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs"
