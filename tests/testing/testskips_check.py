#!/usr/bin/env python3
"""Checks scripts/testskips and the list of allowed skips: every line of the
repository's skips/*.txt has a reason; under ZV_TEST_REQUIRE=all a skip the
list names passes and any other fails; a list line without a reason fails;
without the switch skips only print. Exit 0 on success."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import require  # noqa: E402

REPORT = """<?xml version="1.0"?><testsuites><testsuite name="S">
<testcase name="Listed" classname="S" result="skipped"><skipped message="a.cpp:1&#10;needs x"/></testcase>
<testcase name="Run" classname="S" result="completed"/>
{other}</testsuite></testsuites>"""
OTHER = """<testcase name="Other" classname="S" result="skipped"><skipped message="a.cpp:2&#10;needs curl"/></testcase>"""


def run(results, env):
    e = dict(os.environ)
    e.pop("ZV_TEST_REQUIRE", None)
    e.update(env)
    p = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "testskips"), results],
                       env=e, capture_output=True, text=True)
    return p.returncode, p.stdout


def main():
    failures = []
    os.environ.pop("ZV_TEST_SKIPS", None)
    for pattern, reason, where in require.allowed_skips():
        if reason is None:
            failures.append(f"{where}: a line without a reason")
    with tempfile.TemporaryDirectory() as tmp:
        gtest = os.path.join(tmp, "gtest")
        os.makedirs(gtest)
        listing = os.path.join(tmp, "allowed.txt")
        with open(listing, "w") as f:
            f.write("# a comment\n\nbin_test S.Listed | this machine has no x\n")
        bad = os.path.join(tmp, "bad.txt")
        with open(bad, "w") as f:
            f.write("bin_test S.Listed\n")
        cases = [
            # (the report holds Other, the list, ZV_TEST_REQUIRE, exit, text)
            (False, listing, "all", 0, "(allowed: this machine has no x)"),
            (True, listing, "all", 1, "skipped bin_test S.Other: needs curl"),
            (True, listing, "", 0, "skipped tests: 2"),
            (False, bad, "all", 1, "allowed-skip line without"),
            (False, listing + ":" + bad, "", 0, "skipped tests: 1"),
        ]
        for other, skips, req, want_rc, want_text in cases:
            with open(os.path.join(gtest, "bin_test.xml"), "w") as f:
                f.write(REPORT.format(other=OTHER if other else ""))
            env = {"ZV_TEST_SKIPS": skips}
            if req:
                env["ZV_TEST_REQUIRE"] = req
            rc, out = run(tmp, env)
            label = f"other={other} list={os.path.basename(skips)} require={req!r}"
            if rc != want_rc:
                failures.append(f"{label}: exit {rc}, want {want_rc}\n{out}")
            if want_text not in out:
                failures.append(f"{label}: no {want_text!r} in\n{out}")
        # missing() of the script suites: a failure only under the switch, and
        # not for a listed name.
        os.environ["ZV_TEST_SKIPS"] = listing
        for req, name, want in (("all", "probe row", 1), ("all", "bin_test S.Listed", 0),
                                ("", "probe row", 0)):
            if req:
                os.environ["ZV_TEST_REQUIRE"] = req
            else:
                os.environ.pop("ZV_TEST_REQUIRE", None)
            got = require.missing("root", name)
            if got != want:
                failures.append(f"missing(root, {name!r}) under {req!r}: {got}, want {want}")
    for f in failures:
        print("FAIL " + f)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
