"""What the HTTP/2 checks share: the client preface, a frame's bytes, and the server a check
builds once from its source and then runs on both roads."""
import os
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
