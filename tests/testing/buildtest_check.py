#!/usr/bin/env python3
"""Checks scripts/buildtest, which builds the tree and runs the tests of
`make test`, on a small CMake project of its own (Ninja, the repository's
test-ready stamp):
- a script test starts while the test program still compiles, the program's
  own test once the program is linked;
- a pass, a failure (its output shown, the run's exit 1, the FAILED list),
  a skip by exit code and a skip by text (not failures), a test over its time
  limit (stopped in about that time), the environment and working folder a
  test is given;
- the JUnit file as ctest writes it (scripts/testskips reads it);
- a test program that does not compile: exit 1, its test named as not run,
  never a pass.
Exit 0 on success."""
import os
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

PROJECT = r"""
cmake_minimum_required(VERSION 3.20)
project(bt CXX)
include(${ZV_ROOT}/cmake/zv_testready.cmake)
# The slow part of the test program's build: a source made after a pause.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/slow.cpp
  COMMAND ${CMAKE_COMMAND} -E sleep 3
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/prog.cpp ${CMAKE_BINARY_DIR}/slow.cpp
  DEPENDS ${CMAKE_SOURCE_DIR}/prog.cpp)
add_executable(prog_test ${CMAKE_BINARY_DIR}/slow.cpp)
zv_test_ready_stamp(prog_test)
add_test(NAME program COMMAND prog_test)
add_test(NAME early COMMAND sh -c "date +%s.%N > early.txt; test ! -e prog_test")
add_test(NAME fails COMMAND sh -c "echo the reason it failed; exit 3")
add_test(NAME skip_code COMMAND sh -c "exit 77")
set_tests_properties(skip_code PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skip_text COMMAND sh -c "echo skip needs a thing; exit 1")
set_tests_properties(skip_text PROPERTIES SKIP_REGULAR_EXPRESSION "skip needs ")
add_test(NAME slow COMMAND sh -c "sleep 30")
set_tests_properties(slow PROPERTIES TIMEOUT 2)
add_test(NAME env COMMAND sh -c "test \"$ZV_BT\" = yes && test \"$(pwd)\" = /")
set_tests_properties(env PROPERTIES ENVIRONMENT ZV_BT=yes WORKING_DIRECTORY / COST 5)
"""

PROG = """int main() { return 0; }
"""


def runner(build, jobs="2", tests="4"):
    junit = os.path.join(build, "junit.xml")
    begin = time.monotonic()
    p = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "buildtest"), build,
                        "--jobs", jobs, "--test-jobs", tests, "--junit", junit],
                       capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr, junit, time.monotonic() - begin


def configure(src, build):
    subprocess.run(["cmake", "-S", src, "-B", build, "-G", "Ninja", f"-DZV_ROOT={ROOT}"],
                   check=True, capture_output=True)


def main():
    failures = []

    def expect(ok, what, out=""):
        if not ok:
            failures.append(what + (f"\n{out}" if out else ""))

    with tempfile.TemporaryDirectory() as tmp:
        src, build = os.path.join(tmp, "src"), os.path.join(tmp, "build")
        os.makedirs(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("enable_testing()\n" + PROJECT.replace("${ZV_ROOT}", ROOT))
        with open(os.path.join(src, "prog.cpp"), "w") as f:
            f.write(PROG)
        configure(src, build)
        rc, out, junit, took = runner(build)
        expect(rc == 1, f"a failing test: exit {rc}, want 1", out)
        for name, status in (("program", "Passed"), ("early", "Passed"), ("fails", "***Failed"),
                             ("skip_code", "***Skipped"), ("skip_text", "***Skipped"),
                             ("slow", "***Timeout"), ("env", "Passed")):
            line = next((l for l in out.splitlines() if f": {name} ." in l), "")
            expect(status in line, f"{name}: want {status} in {line!r}", out)
        expect("the reason it failed" in out, "the failing test's output is shown", out)
        expect("The following tests FAILED:" in out and "- fails (Failed)" in out
               and "- slow (Timeout)" in out, "the FAILED list", out)
        expect("- skip_code" not in out.split("FAILED:")[-1], "a skip is not a failure", out)
        expect(took < 20, f"the time limit stops a test: the run took {took:.1f} s")
        # The script test ran before the program existed (it checks that
        # itself), so while the program's source was still being made.
        expect(os.path.exists(os.path.join(build, "early.txt")), "the script test ran", out)
        cases = {c.get("name"): c for c in ET.parse(junit).getroot().iter("testcase")}
        expect(len(cases) == 7, f"junit: {len(cases)} cases, want 7")
        expect(cases.get("skip_code") is not None and cases["skip_code"].get("status") == "notrun"
               and cases["skip_code"].find("skipped") is not None, "junit: the skip")
        expect(cases.get("fails") is not None and cases["fails"].get("status") == "fail",
               "junit: the failure")
        expect(cases.get("program") is not None and cases["program"].get("status") == "run",
               "junit: the pass")

        # A test program that does not compile.
        with open(os.path.join(src, "prog.cpp"), "w") as f:
            f.write("int main() { return missing_name; }\n")
        rc, out, junit, _ = runner(build)
        expect(rc == 1, f"a test program that does not compile: exit {rc}, want 1", out)
        expect(": program ." not in out, "the program's test did not run", out)
        expect("could not run: program" in out, "the test that could not run is named", out)

    for f in failures:
        print("FAIL " + f)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
