"""What the outside checks share: a list of failures that ends the check with status 1, and
the one program a check builds and then runs on both roads."""
import os
import subprocess
import sys

failed = []


def check(cond, what):
    if not cond:
        failed.append(what)
        print("FAIL", what)


def build_main(mivo, work, source):
    """Writes source to work/main.mivo and builds work/main from it; returns the executable."""
    with open(os.path.join(work, "main.mivo"), "w") as f:
        f.write(source)
    exe = os.path.join(work, "main")
    subprocess.run([mivo, "build", "-o", exe, os.path.join(work, "main.mivo")], check=True, cwd=work)
    return exe


def finish():
    """Ends the check with status 1, saying how many checks failed, if any did."""
    if failed:
        print("%d failures" % len(failed))
        sys.exit(1)
