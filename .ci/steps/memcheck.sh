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

# Tests left out under memcheck, each with its reason. Everything they do
# that can go wrong in memory is run by other tests that stay in.
#   OsHeap.AllocReallocFreeFollowTheCLibrary  asks the C heap for 4 GiB - 1
#       on purpose to see it refuse; memcheck reports the "fishy" size of the
#       request itself as an error.
#   TimeStamp.SetPausedOutsideABracketChangesNothing  compares two whole
#       objects byte for byte, padding included; the padding is never
#       written, so the comparison in the test reads uninitialised bytes.
#   Buffering/EndlessStream.*:LongStationTest.*  read 8 GiB from a generated
#       device and 4 GiB from the loopback server to show that streams of
#       unknown length read on past 2^32 bytes (seconds natively, hours under
#       memcheck); the same reading code runs on small data in the other
#       file and stream tests.
#   LookupTest.HostCodeUsingTheResolverMeanwhileNeverRedirectsAStream  has
#       two host threads call the resolver without a pause while streams
#       open; valgrind runs one thread at a time, so they starve the
#       stream's lookups past the time-out (and take minutes). The lookups
#       run under memcheck in the other LookupTest cases.
#   *Icecast*  runs a real streaming server and plays its stream in real time
#       (seconds per test natively, minutes under memcheck); the same stream
#       code runs against the loopback server in the other stream tests.
#   HeadersTest.MegabyteHeaderLineIsSkippedAndLaterHeadersStillApply and the
#   hostile server's header_line_of_one_mebibyte  read a 1 MiB header line
#       one byte per receive; under memcheck that takes longer than the
#       opening's time bound, which then ends it with 49 as it should. The
#       line-limit code runs in the other header tests.
#   LookupTest.LookupThatNeverEndsGives50InTimeAndHoldsUpNoOtherOpening
#       measures that another opening takes under 300 ms while a lookup
#       stalls; under memcheck an opening alone takes longer.
export ZORV_MEMCHECK_EXCLUDE="OsHeap.AllocReallocFreeFollowTheCLibrary:TimeStamp.SetPausedOutsideABracketChangesNothing:*Icecast*:Buffering/EndlessStream.*:LongStationTest.*:LookupTest.HostCodeUsingTheResolverMeanwhileNeverRedirectsAStream:HeadersTest.MegabyteHeaderLineIsSkippedAndLaterHeadersStillApply:Servers/HostileServerTest.*/header_line_of_one_mebibyte:LookupTest.LookupThatNeverEndsGives50InTimeAndHoldsUpNoOtherOpening"

python3 - <<'EOF'
import concurrent.futures
import json
import os
import subprocess
import sys
import time

build = os.environ["ZORV_MEMCHECK_BUILD_DIR"]
jobs = max(1, int(os.environ["ZORV_MEMCHECK_JOBS"]))
only = os.environ.get("ZORV_MEMCHECK_ONLY", "")
exclude = os.environ["ZORV_MEMCHECK_EXCLUDE"]
logs = os.path.abspath(os.path.join(build, "memcheck"))
os.makedirs(logs, exist_ok=True)
for name in os.listdir(logs):
    os.remove(os.path.join(logs, name))

# The test list as CTest knows it: every gtest case with its program,
# working directory and environment (the CD tests preload the simulated drive).
listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                    check=True, capture_output=True, text=True).stdout)
programs = {}
for test in listing["tests"]:
    command = test.get("command") or []
    if not command:
        continue
    program = command[0]
    # Only the test programs built here; a scripted test (the install test
    # runs bash) builds and runs programs of its own.
    if not os.path.abspath(program).startswith(os.path.abspath(build) + os.sep):
        continue
    entry = programs.setdefault(program, {"tests": 0, "env": {}, "cwd": None})
    entry["tests"] += 1
    for prop in test.get("properties", []):
        if prop["name"] == "ENVIRONMENT":
            for item in prop["value"]:
                key, _, value = item.partition("=")
                entry["env"][key] = value
        elif prop["name"] == "WORKING_DIRECTORY":
            entry["cwd"] = prop["value"]

if only:
    programs = {p: e for p, e in programs.items() if os.path.basename(p) in only.split(",")}

# About twelve tests a shard: small enough to spread over the cores, large
# enough that the start-up of memcheck (a second or two) does not dominate.
work = []
for program, entry in sorted(programs.items()):
    shards = max(1, min(4 * jobs, (entry["tests"] + 11) // 12))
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
            status = subprocess.run(valgrind + ["--log-file=" + log, program, "--gtest_filter=-" + exclude],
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
