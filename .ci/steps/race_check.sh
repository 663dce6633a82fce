#!/usr/bin/env bash
# Race check: the double-buffer tests (background fills on every kind of
# device) and the threaded stream tests (first openings on many threads at
# once, lookups that stall, connections to several addresses) run under
# valgrind's helgrind, which watches every access the reader, the file
# threads and the lookup threads make. ThreadSanitizer has no 32-bit runtime.
# Uses the plain build in build/ made by the earlier CI step. Any error
# helgrind reports fails the step; tests/doublebuffer/helgrind.supp may only
# hold suppressions for the system libraries.
set -euo pipefail
cd "$(dirname "$0")/../.."

exe=build/bin/test_doublebuffer
net=build/bin/test_net
supp=tests/doublebuffer/helgrind.supp
if [ ! -x "$exe" ] || [ ! -x "$net" ]; then
  echo "race_check: $exe or $net is missing; build first (scripts/test.sh)" >&2
  exit 1
fi
# The stream tests that use threads, in one more process beside the shards.
# Left out: the one whose host threads call gethostbyname on purpose, which
# is not thread-safe in the C library itself (the test shows that the
# library does not depend on it).
net_filter='LookupTest.*:StreamCloseTest.*:-LookupTest.HostCodeUsingTheResolverMeanwhileNeverRedirectsAStream'

# The tests spread over parallel shards; helgrind runs each process's threads
# one at a time, so a shard per core is what shortens the run.
shards=$(nproc)
[ "$shards" -gt 4 ] && shards=4
[ "$shards" -lt 2 ] && shards=2
logs=$(mktemp -d /tmp/zorv-race-check-XXXXXX)
trap 'rm -rf "$logs"' EXIT

pids=()
for ((i = 0; i < shards; i++)); do
  # Left out: the file layer's own double-buffer tests (file_layer_test.cpp),
  # whose test bodies read file fields while fills run, on purpose.
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    timeout 900 valgrind --tool=helgrind --error-exitcode=3 --suppressions="$supp" \
      --log-file="$logs/helgrind.$i" \
      "$exe" --gtest_filter='-DoubleBuffer.*:DoubleBufferMemory.*' --gtest_brief=1 >"$logs/tests.$i" 2>&1 &
  pids+=($!)
done
timeout 900 valgrind --tool=helgrind --error-exitcode=3 --suppressions="$supp" \
  --log-file="$logs/helgrind.$shards" \
  "$net" --gtest_filter="$net_filter" --gtest_brief=1 >"$logs/tests.$shards" 2>&1 &
pids+=($!)

failed=0
for ((i = 0; i <= shards; i++)); do
  if wait "${pids[$i]}"; then rc=0; else rc=$?; fi
  grep -E "^\[  (PASSED|FAILED) " "$logs/tests.$i" || true
  if [ "$rc" -ne 0 ]; then
    failed=1
    echo "race_check: shard $i failed (exit $rc)" >&2
    cat "$logs/tests.$i" >&2
    cat "$logs/helgrind.$i" >&2
  fi
  grep -h "ERROR SUMMARY" "$logs/helgrind.$i" | sed "s/^==[0-9]*==/shard $i:/"
done
exit $failed
