"""What the HTTP/2 checks share: the client preface, a frame's bytes, and the server a check
builds once from its source and then runs on both roads."""
import os
import re
import select
import struct
import subprocess
import sys

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def build_server(mivo, work, source):
    """Writes source to work/server.mivo and builds work/server from it; a failed build ends the
    check with status 1."""
    with open(os.path.join(work, "server.mivo"), "w") as f:
        f.write(source)
    b = subprocess.run([mivo, "build", "server.mivo", "-o", "server"], cwd=work, capture_output=True,
                       text=True, timeout=120)
    if b.returncode != 0:
        print("build failed:", b.stdout, b.stderr)
        sys.exit(1)
    return os.path.join(work, "server")


def listening_port(server, seconds=60):
    """The port a server started with its output on a pipe says it listens on, or None when
    it said no such thing within the time; and the line it said."""
    ready, _, _ = select.select([server.stdout], [], [], seconds)
    line = server.stdout.readline().decode() if ready else ""
    m = re.match(r"Listening on http://127\.0\.0\.1:(\d+)$", line.strip())
    return (int(m.group(1)) if m else None), line
