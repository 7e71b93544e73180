"""What a check needs from the machine (a tool, a right). Without it a check says so and passes,
except in CI (CI=true in the environment), where a check that cannot run fails: a pass there
must mean the check ran."""
import os
import sys


def in_ci():
    return os.environ.get("CI") == "true"


def missing(why):
    """Reports what is missing: returns outside CI (the caller leaves the check out), ends the
    test with status 1 in CI."""
    if in_ci():
        print("FAIL: CI needs it: " + why)
        sys.exit(1)
    print("skip: " + why)
