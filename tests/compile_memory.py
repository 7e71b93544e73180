"""A long straight-line program is compiled and run in memory that grows with the source in a
small, fixed proportion: `mivo run` of 100,000 lines (1 MB) of `x = x + 1` peaks well under
60 MB, where a tree and code that cost several hundred bytes a statement took over 80."""
import os, resource, subprocess, sys, tempfile

LINES = 100_000
BOUND = 60 << 20  # bytes of peak resident memory

mivo = sys.argv[1]
folder = tempfile.mkdtemp(prefix="mivo-compile-memory-")
source = os.path.join(folder, "main.mivo")
with open(source, "w") as f:
    f.write("x: int = 0\n" + "x = x + 1\n" * LINES + "print(x)\n")
run = subprocess.run([mivo, "run", source], capture_output=True, timeout=60)
os.remove(source)
os.rmdir(folder)
# The largest peak of the children waited for, in KiB: mivo is the only one.
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
print("peak %.1f MB for a %.1f MB source" % (peak / 1048576, (11 + 10 * LINES + 9) / 1048576))
if run.stdout != b"%d\n" % LINES or run.returncode != 0:
    print("FAIL: output", run.stdout[:100], run.stderr[:300], run.returncode)
    sys.exit(1)
if peak > BOUND:
    print("FAIL: peak over %d MB" % (BOUND >> 20))
    sys.exit(1)
