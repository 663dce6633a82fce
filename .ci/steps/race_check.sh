#!/usr/bin/env bash
# Race check: the tests labelled threads in CTest (background fills on every
# kind of device, first openings on many threads at once, lookups that stall,
# connections to several addresses) run under valgrind's helgrind, which
# watches every access the reader, the file threads and the lookup threads
# make. Left out: the tests labelled racy, which touch shared state without
# the lock or call C library code that is not thread-safe on purpose (each
# with its reason in its folder's labels.cmake). ThreadSanitizer has no 32-bit
# runtime. Uses the plain build in build/ made by the earlier CI step. Any
# error helgrind reports fails the step; tests/doublebuffer/helgrind.supp may
# only hold suppressions for the system libraries.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build
if [ ! -d "$build/bin" ]; then
  echo "race_check: $build has no test programs; build first (scripts/test.sh)" >&2
  exit 1
fi
export ZORV_RACE_BUILD="$build"
export ZORV_RACE_SUPPRESSIONS="$PWD/tests/doublebuffer/helgrind.supp"
export ZORV_CI_LIB="$PWD/.ci/lib"

python3 - <<'PY'
import concurrent.futures
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.environ["ZORV_CI_LIB"])
import ctest_tests

build = os.environ["ZORV_RACE_BUILD"]
# helgrind runs each process's threads one at a time, so a shard per core is
# what shortens the run: a program's chosen tests spread over up to four
# shards, about twelve tests a shard.
cores = os.cpu_count() or 2
most = max(2, min(4, cores))
work = []
for program, entry in sorted(ctest_tests.programs(build).items()):
    names = ctest_tests.chosen(entry, require=["threads"], leave_out=["racy"])
    if not names:
        continue
    shards = max(1, min(most, (len(names) + 11) // 12))
    for index in range(shards):
        work.append((program, entry, names, index, shards))
if not work:
    sys.exit("race_check: no test is labelled threads in %s" % build)

logs = tempfile.mkdtemp(prefix="zorv-race-check-")

def run(item):
    program, entry, names, index, shards = item
    tag = "%s.%d" % (os.path.basename(program), index)
    env = dict(os.environ)
    env.update(entry["env"])
    env["GTEST_TOTAL_SHARDS"] = str(shards)
    env["GTEST_SHARD_INDEX"] = str(index)
    log = os.path.join(logs, "helgrind." + tag)
    out = os.path.join(logs, "tests." + tag)
    command = ["timeout", "900", "valgrind", "--tool=helgrind", "--error-exitcode=3",
               "--suppressions=" + os.environ["ZORV_RACE_SUPPRESSIONS"], "--log-file=" + log,
               program, "--gtest_filter=" + ":".join(names), "--gtest_brief=1"]
    with open(out, "w") as output:
        status = subprocess.run(command, cwd=entry["cwd"] or build, env=env, stdout=output,
                                stderr=subprocess.STDOUT).returncode
    return tag, status, log, out

failed = False
with concurrent.futures.ThreadPoolExecutor(max_workers=len(work)) as pool:
    for tag, status, log, out in pool.map(run, work):
        with open(out) as f:
            text = f.read()
        for line in text.splitlines():
            if line.startswith("[  PASSED ") or line.startswith("[  FAILED "):
                print("%s: %s" % (tag, line))
        with open(log) as f:
            helgrind = f.read()
        if status != 0:
            failed = True
            print("race_check: %s failed (exit %d)" % (tag, status), file=sys.stderr)
            print(text, file=sys.stderr)
            print(helgrind, file=sys.stderr)
        for line in helgrind.splitlines():
            if "ERROR SUMMARY" in line:
                print("%s: %s" % (tag, line.split("== ", 1)[-1]))
subprocess.run(["rm", "-rf", logs])
sys.exit(1 if failed else 0)
PY
