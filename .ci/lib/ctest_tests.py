"""The tests of a build as CTest knows them, grouped by test program.

The checking steps choose tests by their CTest labels (given in the test
folders' labels.cmake; tests/CMakeLists.txt lists what each label means), so
that no step names a test itself.
"""
import json
import os
import subprocess


def _gtest_name(command):
    for arg in command[1:]:
        if arg.startswith("--gtest_filter="):
            return arg[len("--gtest_filter="):]
    return None


def programs(build):
    """Every test program built in `build` with its tests.

    Returns {program path: {"tests": [(gtest name, set of labels)], "env":
    {name: value}, "cwd": directory or None}}. Only the programs built in
    `build` count; a scripted test (the install test runs bash) builds and
    runs programs of its own.
    """
    listing = json.loads(subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                        check=True, capture_output=True, text=True).stdout)
    result = {}
    root = os.path.abspath(build) + os.sep
    for test in listing["tests"]:
        command = test.get("command") or []
        if not command or not os.path.abspath(command[0]).startswith(root):
            continue
        name = _gtest_name(command)
        if name is None:
            continue
        entry = result.setdefault(command[0], {"tests": [], "env": {}, "cwd": None})
        labels = set()
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                for item in prop["value"]:
                    key, _, value = item.partition("=")
                    entry["env"][key] = value
            elif prop["name"] == "WORKING_DIRECTORY":
                entry["cwd"] = prop["value"]
            elif prop["name"] == "LABELS":
                labels = set(prop["value"])
        entry["tests"].append((name, labels))
    return result


def chosen(entry, require=(), leave_out=()):
    """The gtest names of the program's tests that carry every label of
    `require` and none of `leave_out`."""
    return [name for name, labels in entry["tests"]
            if set(require) <= labels and not (labels & set(leave_out))]


def left_out(entry, leave_out):
    """The gtest names of the program's tests that carry a label of `leave_out`."""
    return [name for name, labels in entry["tests"] if labels & set(leave_out)]
