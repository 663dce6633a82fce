#!/usr/bin/env bash
# Runs every test program of the plain build (build/, made by the earlier CI
# step) under valgrind memcheck: no definite leaks, no invalid reads or
# writes, no use of uninitialised values. Each program is split into gtest
# shards that run in parallel across the cores; a shard fails on a failing
# test (its own exit status) or on a memcheck error (status 99).
#
#   .ci/steps/memcheck.sh                 all programs, all cores
#   ZORV_MEMCHECK_JOBS=2 .ci/steps/memcheck.sh
#   ZORV_MEMCHECK_ONLY=test_metadata .ci/steps/memcheck.sh
#
# Logs go to build/memcheck/ (one per shard and process).
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir="${ZORV_MEMCHECK_BUILD:-build}"
if [ ! -d "$build_dir/bin" ]; then
  echo "memcheck: $build_dir has no test programs; run scripts/test.sh first" >&2
  exit 1
fi
command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed" >&2; exit 1; }

export ZORV_MEMCHECK_BUILD_DIR="$build_dir"
export ZORV_MEMCHECK_JOBS="${ZORV_MEMCHECK_JOBS:-$(nproc)}"
export ZORV_MEMCHECK_SUPPRESSIONS="$PWD/.ci/valgrind.supp"

# Left out: the tests labelled slow, timing, realserver or nomemcheck in
# CTest (each with its reason in its folder's labels.cmake). Everything they
# do that can go wrong in memory is run by other tests that stay in.
export ZORV_MEMCHECK_LEAVE_OUT="slow timing realserver nomemcheck"
export ZORV_CI_LIB="$PWD/.ci/lib"

python3 - <<'EOF'
import concurrent.futures
import os
import subprocess
import sys
import time

sys.path.insert(0, os.environ["ZORV_CI_LIB"])
import ctest_tests

build = os.environ["ZORV_MEMCHECK_BUILD_DIR"]
jobs = max(1, int(os.environ["ZORV_MEMCHECK_JOBS"]))
only = os.environ.get("ZORV_MEMCHECK_ONLY", "")
leave_out = os.environ["ZORV_MEMCHECK_LEAVE_OUT"].split()
logs = os.path.abspath(os.path.join(build, "memcheck"))
os.makedirs(logs, exist_ok=True)
for name in os.listdir(logs):
    os.remove(os.path.join(logs, name))

# The test list as CTest knows it: every gtest case with its program, labels,
# working directory and environment (the CD tests preload the simulated drive).
programs = ctest_tests.programs(build)
if only:
    programs = {p: e for p, e in programs.items() if os.path.basename(p) in only.split(",")}

# About twelve tests a shard: small enough to spread over the cores, large
# enough that the start-up of memcheck (a second or two) does not dominate.
work = []
for program, entry in sorted(programs.items()):
    shards = max(1, min(4 * jobs, (len(entry["tests"]) + 11) // 12))
    for index in range(shards):
        work.append((program, entry, index, shards))

valgrind = [
    "valgrind", "--tool=memcheck", "--error-exitcode=99", "--leak-check=full",
    "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite", "--track-origins=no",
    "--child-silent-after-fork=yes", "--num-callers=30",
    "--suppressions=" + os.environ["ZORV_MEMCHECK_SUPPRESSIONS"],
]

def run(item):
    program, entry, index, shards = item
    name = "%s.%d" % (os.path.basename(program), index)
    env = dict(os.environ)
    env.update(entry["env"])
    env["GTEST_TOTAL_SHARDS"] = str(shards)
    env["GTEST_SHARD_INDEX"] = str(index)
    log = os.path.join(logs, name + ".%p.log")
    out = os.path.join(logs, name + ".out")
    start = time.time()
    with open(out, "w") as output:
        try:
            status = subprocess.run(valgrind + ["--log-file=" + log, program,
                                                "--gtest_filter=-" + ":".join(ctest_tests.left_out(entry, leave_out))],
                                    cwd=entry["cwd"] or build, env=env, stdout=output, stderr=subprocess.STDOUT,
                                    timeout=900).returncode
        except subprocess.TimeoutExpired:
            status = "timeout"
    return name, status, time.time() - start

started = time.time()
failed = []
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for name, status, seconds in pool.map(run, work):
        verdict = "ok" if status == 0 else ("memcheck errors" if status == 99 else "failed (%s)" % status)
        print("%-28s %6.1fs  %s" % (name, seconds, verdict), flush=True)
        if status != 0:
            failed.append(name)

print("memcheck: %d shards of %d programs in %.0fs on %d jobs" % (len(work), len(programs), time.time() - started, jobs))
if failed:
    for name in failed:
        print("---- %s" % name)
        for log in sorted(os.listdir(logs)):
            if log.startswith(name + "."):
                with open(os.path.join(logs, log)) as f:
                    text = f.read()
                if log.endswith(".out"):
                    lines = [l for l in text.splitlines() if "Failure" in l or "FAILED" in l]
                    print("\n".join(lines[:40]))
                elif "ERROR SUMMARY: 0 errors" not in text:
                    print(text[-8000:])
    sys.exit(1)
EOF
