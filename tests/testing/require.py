"""What a test script does without a facility it needs (a second account,
root, enough file descriptors): missing() says so in one line and tells the
caller whether that is a failure.

Without ZV_TEST_REQUIRE=all the part of the run is skipped ("skip needs ...").
With ZV_TEST_REQUIRE=all (set by .ci/run) it is a failure ("FAIL needs ..."),
unless the list of allowed skips names it: the files skips/*.txt of the
repository, or those ZV_TEST_SKIPS names (paths joined by ":"). Each line of
such a file is "<name pattern> | <reason>" (an fnmatch pattern over the
name the run reports); "#" starts a comment. scripts/testskips reads the
same list for the skipped tests of ctest and GoogleTest.
"""
import fnmatch
import glob
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def every_facility_required():
    return os.environ.get("ZV_TEST_REQUIRE") == "all"


def skip_list_files():
    named = os.environ.get("ZV_TEST_SKIPS")
    if named is not None:
        return [p for p in named.split(":") if p]
    return sorted(glob.glob(os.path.join(ROOT, "skips", "*.txt")))


def allowed_skips():
    """The allowed skips as (pattern, reason, file:line), in file order. A
    line without " | " or without a reason is itself an error: it is
    returned with reason None, so the caller can report it."""
    out = []
    for path in skip_list_files():
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                pattern, sep, reason = line.partition(" | ")
                where = f"{os.path.basename(path)}:{n}"
                out.append((pattern.strip(), reason.strip() if sep and reason.strip() else None,
                            where))
    return out


def allowed(name, skips=None):
    """The reason the list gives for skipping `name`, or None."""
    for pattern, reason, _ in allowed_skips() if skips is None else skips:
        if reason and fnmatch.fnmatchcase(name, pattern):
            return reason
    return None


def missing(what, name, why=""):
    """Reports that the part of the run called `name` lacks `what`; returns
    1 when that is a failure (ZV_TEST_REQUIRE=all and not allowed), else 0."""
    tail = f": {why}" if why else ""
    if every_facility_required():
        reason = allowed(name)
        if reason is None:
            print(f"FAIL {name}: needs {what} (required by ZV_TEST_REQUIRE=all){tail}")
            sys.stdout.flush()
            return 1
        print(f"skip {name}: needs {what} (allowed: {reason}){tail}")
        return 0
    print(f"skip {name}: needs {what} (ZV_TEST_REQUIRE=all makes this a failure){tail}")
    return 0
