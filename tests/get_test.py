#!/usr/bin/env python3
"""mivo get against a local web server on 127.0.0.1 (Python's http.server): a mod with
imports, redirects, a 404, a file that differs, oversized bodies, names that would leave the
folder, links already in place and credentials that must stay with their host.

Usage: get_test.py path/to/mivo
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading

MIVO = os.path.abspath(sys.argv[1])
LIMIT = 4194304

routes = {}  # path -> (status, headers, body)
seen = []  # (host header, path, authorization header) of every request


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        seen.append((self.headers.get("Host", ""), self.path, self.headers.get("Authorization")))
        route = routes.get(self.path)
        if route is None:
            status, headers, body = 404, {}, b"no such file\n"
        else:
            status, headers, body = route(self) if callable(route) else route
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass  # the client stopped reading a body that was too large

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that stop reading too large a body reset their connections


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
PORT = server.server_address[1]
BASE = f"http://127.0.0.1:{PORT}"
threading.Thread(target=server.serve_forever, daemon=True).start()

failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def ok(text):
    return (200, {"Content-Type": "text/plain"}, text.encode() if isinstance(text, str) else text)


def redirect(to, code=302):
    return (code, {"Location": to}, b"")


def get(folder, *args, stdin=None):
    p = subprocess.run([MIVO, "get", *args], cwd=folder, capture_output=True, text=True,
                       input=stdin, timeout=120)
    return p.returncode, p.stdout, p.stderr


def files_in(folder):
    out = []
    for root, dirs, names in os.walk(folder):
        for n in names:
            out.append(os.path.relpath(os.path.join(root, n), folder))
    return sorted(out)


def fresh():
    return tempfile.mkdtemp(prefix="mivo-get-test-")


# A mod with imports: sub/util imports ../lib, which app also imports; each is written once.
routes["/mods/app.mivo"] = ok('import "sub/util"\nimport "lib"\nprint(1)\n')
routes["/mods/sub/util.mivo"] = ok('import "../lib"\n')
routes["/mods/lib.mivo"] = ok("fn lib() {}\n")
d = fresh()
status, out, err = get(d, BASE + "/mods/app.mivo")
check("imports", status == 0 and out == "new        app.mivo\nnew        sub/util.mivo\nnew        lib.mivo\n",
      (status, out, err))
check("imports files", files_in(d) == ["app.mivo", "lib.mivo", "sub/util.mivo"], files_in(d))
check("imports mode", oct(os.stat(os.path.join(d, "lib.mivo")).st_mode & 0o777) == "0o644")
status, out, err = get(d, BASE + "/mods/app.mivo")
check("same", status == 0 and out.count("same       ") == 3, (status, out, err))

# A file that differs is kept without -y (and the command fails), overwritten with it.
with open(os.path.join(d, "lib.mivo"), "w") as f:
    f.write("// mine\n")
status, out, err = get(d, BASE + "/mods/app.mivo")
check("differs kept", status == 1 and "kept       lib.mivo (differs)\n" in out and
      err == "mivo: get: 1 file(s) exist and differ, kept as they are (mivo get -y overwrites them)\n",
      (status, out, err))
check("differs unchanged", open(os.path.join(d, "lib.mivo")).read() == "// mine\n")
status, out, err = get(d, "-y", BASE + "/mods/app.mivo")
check("differs -y", status == 0 and "overwrote  lib.mivo\n" in out, (status, out, err))
check("differs written", open(os.path.join(d, "lib.mivo")).read() == "fn lib() {}\n")

# A redirect is followed; a chain of more than ten requests is not.
routes["/old/one.mivo"] = redirect("/new/one.mivo")
routes["/new/one.mivo"] = ok("print(1)\n")
d = fresh()
status, out, err = get(d, BASE + "/old/one.mivo")
check("redirect", status == 0 and out == "new        one.mivo\n", (status, out, err))
for i in range(12):
    routes[f"/loop{i}/x.mivo"] = redirect(f"/loop{i + 1}/x.mivo")
status, out, err = get(d, BASE + "/loop0/x.mivo")
check("redirect loop", status == 1 and err == "mivo: get: x.mivo: too many redirects\n", (status, err))
routes["/ftp/x.mivo"] = redirect("ftp://127.0.0.1/x.mivo")
status, out, err = get(d, BASE + "/ftp/x.mivo")
check("redirect ftp", err == "mivo: get: x.mivo: get: ftp://127.0.0.1/x.mivo: only https URLs\n", err)

# A 404 names the file and the status; nothing is written.
d = fresh()
status, out, err = get(d, BASE + "/mods/missing.mivo")
check("404", status == 1 and err == f"mivo: get: missing.mivo: {BASE}/mods/missing.mivo: 404 Not Found\n",
      (status, err))
routes["/three/a.mivo"] = ok('import "b"\nimport "c"\n')
routes["/three/b.mivo"] = ok("")
status, out, err = get(d, BASE + "/three/a.mivo")
check("third fails", status == 1 and "c.mivo (imported by a.mivo)" in err and files_in(d) == [],
      (status, err, files_in(d)))

# Bodies: exactly the limit is taken, one byte more is not; nor is a mod too big in all.
body = ("//" + "x" * (LIMIT - 3) + "\n").encode()
routes["/big/ok.mivo"] = ok(body)
routes["/big/over.mivo"] = ok(body + b"\n")
d = fresh()
status, out, err = get(d, BASE + "/big/ok.mivo")
check("limit", status == 0 and os.path.getsize(os.path.join(d, "ok.mivo")) == LIMIT, (status, err))
status, out, err = get(d, BASE + "/big/over.mivo")
check("over limit", status == 1 and err ==
      f"mivo: get: over.mivo: {BASE}/big/over.mivo: larger than 4 MB, too large for Mivo source\n", err)


def chunked_over(handler):
    # No length ahead: the size is only found while reading.
    return (200, {}, body + b"\n")


routes["/big/stream.mivo"] = chunked_over
status, out, err = get(d, BASE + "/big/stream.mivo")
check("stream over limit", status == 1 and "too large for Mivo source" in err, err)
part = ("//" + "y" * 3999997 + "\n").encode()
routes["/all/main.mivo"] = ok("".join(f'import "p{i}"\n' for i in range(17)))
for i in range(17):
    routes[f"/all/p{i}.mivo"] = ok(part)
d = fresh()
status, out, err = get(d, BASE + "/all/main.mivo")
check("total limit", status == 1 and "larger than 64 MB in all" in err and files_in(d) == [],
      (status, err))

# Names that would leave the folder are refused before anything is written.
d = fresh()
outside = os.path.join(os.path.dirname(d), "evil.mivo")
for url, want in [
        ("/x/a%5C..%5C..%5Cevil.mivo", "has a backslash"),
        ("/x/%00.mivo", "has a NUL or control character"),
        ("/x/con.mivo", "is a Windows device name"),
]:
    routes[url] = ok("print(1)\n")
    status, out, err = get(d, BASE + url)
    check("name " + url, status == 1 and want in err and files_in(d) == [], (status, err))
routes["/up/a.mivo"] = ok('import "../../evil"\n')
status, out, err = get(d, BASE + "/up/a.mivo")
check("import outside", err == 'mivo: get: a.mivo imports "../../evil", which is outside the mod\'s folder\n', err)
check("nothing outside", not os.path.exists(outside))

# Import names are percent-encoded segment by segment when their URLs are built.
routes["/enc/a.mivo"] = ok('import "my file"\nimport "q?x"\nimport "%2e%2e/p"\n')
routes["/enc/my%20file.mivo"] = ok("")
routes["/enc/q%3Fx.mivo"] = ok("")
routes["/enc/%252e%252e/p.mivo"] = ok("")
d = fresh()
status, out, err = get(d, BASE + "/enc/a.mivo")
check("encoded", status == 0 and files_in(d) == ["%2e%2e/p.mivo", "a.mivo", "my file.mivo", "q?x.mivo"],
      (status, err, files_in(d)))

# A link already in place is not written through.
d = fresh()
target = fresh()
os.symlink(target, os.path.join(d, "sub"))
status, out, err = get(d, BASE + "/mods/app.mivo")
check("link folder", status == 1 and "is a link" in err and os.listdir(target) == [] and
      files_in(d) == [], (status, err))
d = fresh()
secret = os.path.join(target, "secret.txt")
with open(secret, "w") as f:
    f.write("keep\n")
os.symlink(secret, os.path.join(d, "one.mivo"))
status, out, err = get(d, "-y", BASE + "/new/one.mivo")
check("link file", status == 0 and open(secret).read() == "keep\n" and
      not os.path.islink(os.path.join(d, "one.mivo")), (status, err))

# Credentials never appear in a message and never go to another host.
d = fresh()
status, out, err = get(d, f"http://me:secret@127.0.0.1:{PORT}/mods/missing.mivo")
check("no password in messages", status == 1 and "secret" not in err and "me:" not in err, err)
routes["/cred/a.mivo"] = redirect(f"http://localhost:{PORT}/new/one.mivo")
seen.clear()
status, out, err = get(d, f"http://me:secret@127.0.0.1:{PORT}/cred/a.mivo")
auths = [(host.split(":")[0], auth) for host, path, auth in seen]
check("credentials", status == 0 and auths[0][1] is not None and
      all(auth is None for host, auth in auths if host == "localhost"), (status, err, auths))

# Plain http is for this computer only; other schemes are not fetched.
status, out, err = get(d, "http://example.org/a.mivo")
check("http remote", err == "mivo: get: http://example.org/a.mivo: only https (http only for localhost)\n", err)
status, out, err = get(d, "ftp://127.0.0.1/a.mivo")
check("ftp", err == "mivo: get: ftp://127.0.0.1/a.mivo: only https URLs\n", err)
status, out, err = get(d, BASE + "/mods/app.txt")
check("not mivo", err == f"mivo: get: {BASE}/mods/app.txt is not a .mivo file\n", err)
routes["/web/page.mivo"] = ok("<!DOCTYPE html><html><body>login</body></html>")
status, out, err = get(d, BASE + "/web/page.mivo")
check("web page", err == f"mivo: get: {BASE}/web/page.mivo is a web page (is the URL right?), not Mivo source\n", err)
status, out, err = get(d)
check("no url", status == 1 and err.startswith("mivo: get: give the URL of a .mivo file: mivo get https://"), err)
status, out, err = get(d, "-x")
check("bad option", err == 'mivo: get: unexpected argument "-x" (mivo get [-y] <url>)\n', err)

for root in [d]:
    for r, dirs, names in os.walk(root):
        for n in names:
            check("no temporary files", not n.startswith(".mivo-get-"), n)

server.shutdown()
if os.environ.get("GET_TEST_SHOW"):
    print(seen[-3:])
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
