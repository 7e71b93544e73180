#!/usr/bin/env python3
"""A built HTTP/2 server answering one request at a time: a client that sends the next request
as soon as the answer came is answered at least as fast as by mivo run, not a millisecond later
for a responder that slept.

    h2_sequential.py MIVO
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MIVO = os.path.abspath(sys.argv[1])

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import need  # noqa: E402
from h2_frames import build_server  # noqa: E402

if shutil.which("h2load") is None:
    need.missing("h2load is not installed")
    sys.exit(0)

SOURCE = '''routes: [http.route] = [http.get("/hello", fn(r: http.request): http.response => http.text("hello"))]
s: http.server = http.server{port: 0, host: "127.0.0.1", routes: routes}
s.start()
'''
REQUESTS = 300

work = tempfile.mkdtemp(prefix="mivo-h2-sequential-")
failures = []


def serve(command):
    """Starts a server, runs h2load one request at a time against it and stops it: the
    requests a second, or 0 when any failed."""
    server = subprocess.Popen(command, cwd=work, stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        m = re.match(r"Listening on http://127\.0\.0\.1:(\d+)$", line.strip())
        if not m:
            failures.append("no Listening line from %s: %r" % (command[0], line))
            return 0
        load = subprocess.run(["h2load", "-n", str(REQUESTS), "-c", "1", "-m", "1",
                               "http://127.0.0.1:%s/hello" % m.group(1)],
                              capture_output=True, text=True, timeout=60)
        done = re.search(r"requests: %d total, %d started, %d done, %d succeeded, 0 failed"
                         % ((REQUESTS,) * 4), load.stdout)
        rate = re.search(r"finished in [^,]*, ([\d.]+) req/s", load.stdout)
        if not done or not rate:
            failures.append("h2load: " + load.stdout[-600:] + load.stderr[-300:])
            return 0
        return float(rate.group(1))
    finally:
        server.terminate()
        server.wait(timeout=30)


build_server(MIVO, work, SOURCE)

# The two roads take turns, so that a busy machine slows both alike.
built, interpreted = [], []
for _ in range(5):
    built.append(serve(["./server"]))
    interpreted.append(serve([MIVO, "run", "server.mivo"]))
built.sort()
interpreted.sort()
if built[2] < interpreted[2]:
    failures.append("one request at a time, built %d requests a second, mivo run %d (medians)"
                    % (built[1], interpreted[1]))

if failures:
    print("\n".join(failures))
    sys.exit(1)
shutil.rmtree(work, ignore_errors=True)
print("ok")
