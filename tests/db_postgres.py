"""The database layer against a real PostgreSQL server: postgres/main.mivo holds a driver written
in Mivo that speaks PostgreSQL's protocol, and runs named parameters, transactions, errors and a
COMMIT answered with a rollback through db.open. The server is started here on 127.0.0.1, on a
free port, in a temporary folder that is removed at the end, also when the check fails; as root
it runs as nobody, since postgres refuses to run as root. Without PostgreSQL the check skips,
except in CI. Runs in mivo run and, with --build, as a built program too.

Usage: db_postgres.py MIVO [--build]"""
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from need import missing  # noqa: E402
from outside import check, finish  # noqa: E402

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "postgres")
NOBODY = 65534

WANT = """1
1
2
[{"id":1,"name":"ann","age":31,"member":true},{"id":2,"name":"o'brien'); DROP TABLE people; --","age":40,"member":null}]
SELECT id, name, age, member FROM people WHERE id IN (1, 2) ORDER BY id
[{"n":1}]
[{"t":":name","m":42,"q":"it's"}]
1
true
false
[{"age":31}]
1
[{"age":32}]
error 15: postgres: ERROR 42601: syntax error at or near "SELEC"
SELEC name FROM people
error 15: postgres: ERROR 23505: duplicate key value violates unique constraint "people_name_key"
error 15: postgres: ERROR 23514: new row for relation "people" violates check constraint "people_age_check"
error 15: postgres: ERROR 42P01: relation "nowhere" does not exist
1
error 15: postgres: ERROR 23505: duplicate key value violates unique constraint "people_name_key"
error 15: postgres: ERROR 25P02: current transaction is aborted, commands ignored until end of transaction block
error 15: postgres: COMMIT was answered with ROLLBACK: the transaction failed earlier and nothing of it was kept
false
[{"name":"ann"},{"name":"o'brien'); DROP TABLE people; --"}]
error 15: postgres: the server asks for SASL (SCRAM) authentication, which this driver does not speak: it connects only where the server trusts it
0
error 15: the database connection is closed
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_owner(cmd, tied=False):
    """The command as the server's owner: nobody when we are root, ourselves otherwise. A tied
    command ends when this check does, even when the check is killed before it can stop it."""
    user = []
    if os.geteuid() == 0:
        user = ["--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
    if tied:
        user += ["--pdeathsig", "SIGQUIT"]
    return ["setpriv"] + user + cmd if user else cmd


def start(bindir, work):
    """initdb and postgres in work; gives the running server and its port."""
    data = os.path.join(work, "data")
    sock = os.path.join(work, "sock")
    os.mkdir(sock)
    if os.geteuid() == 0:
        for path in (work, sock):
            os.chown(path, NOBODY, NOBODY)
    subprocess.run(as_owner([os.path.join(bindir, "initdb"), "-D", data, "-U", "mivo", "-A", "trust",
                             "--no-locale", "-E", "UTF8", "--no-sync"]),
                   check=True, capture_output=True, timeout=120, cwd=work)
    # A role that must give a password shows the driver's refusal of what it doesn't speak.
    with open(os.path.join(data, "pg_hba.conf"), "w") as f:
        f.write("local all all trust\n"
                "host all locked 127.0.0.1/32 scram-sha-256\n"
                "host all all 127.0.0.1/32 trust\n")
    port = free_port()
    log = open(os.path.join(work, "server.log"), "w")
    server = subprocess.Popen(as_owner([os.path.join(bindir, "postgres"), "-D", data, "-p", str(port),
                                        "-h", "127.0.0.1", "-k", sock, "-c", "fsync=off",
                                        "-c", "lc_messages=C"], tied=True),
                              stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=work)
    deadline = time.time() + 60
    while True:
        if server.poll() is not None:
            raise RuntimeError("postgres ended with status %d:\n%s" % (server.returncode, open(log.name).read()))
        if "ready to accept connections" in open(log.name).read():
            return server, port
        if time.time() > deadline:
            raise RuntimeError("postgres did not start within a minute:\n" + open(log.name).read())
        time.sleep(0.1)


def psql(bindir, work, port, sql):
    subprocess.run(as_owner([os.path.join(bindir, "psql"), "-h", os.path.join(work, "sock"), "-p", str(port),
                             "-U", "mivo", "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-q", "-c", sql]),
                   check=True, capture_output=True, timeout=60, cwd=work)


def stop(server):
    if server.poll() is None:
        server.terminate()  # a fast shutdown: clients are cut off, nothing is waited for
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    mivo = os.path.abspath(sys.argv[1])
    build = "--build" in sys.argv[2:]
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/postgres"))
    if not found:
        missing("PostgreSQL is not installed (Debian postgresql)")
        return
    bindir = os.path.dirname(found[-1])
    work = tempfile.mkdtemp(prefix="mivo-pg-")
    os.chmod(work, 0o755)
    server = None
    try:
        server, port = start(bindir, work)
        psql(bindir, work, port, "CREATE ROLE locked LOGIN PASSWORD 'not-used'")
        src = os.path.join(work, "main.mivo")
        shutil.copy(os.path.join(HERE, "main.mivo"), src)
        env = dict(os.environ, PGPORT=str(port))
        roads = [("mivo run", [mivo, "run", src])]
        if build:
            exe = os.path.join(work, "main")
            subprocess.run([mivo, "build", "-o", exe, src], check=True, timeout=300)
            roads.append(("built", [exe]))
        for name, cmd in roads:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env, cwd=work)
            check(r.returncode == 0 and r.stderr == "", "%s: status %d, stderr %r" % (name, r.returncode, r.stderr))
            check(r.stdout == WANT, "%s: output\n%s\nwant\n%s" % (name, r.stdout, WANT))
    finally:
        if server is not None:
            stop(server)
        shutil.rmtree(work, ignore_errors=True)
    finish()
    print("ok: the PostgreSQL driver through db.open, %s" % ("both roads" if build else "mivo run"))


main()
