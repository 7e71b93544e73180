"""Generated gRPC code against Python's grpcio, on 127.0.0.1: the Mivo client of svc.proto calls
a grpcio server made from grpc_tools stubs of the same file, a grpcio client calls the Mivo
server, and the Mivo client calls the Mivo server; each kind of call once, a status, and rpcs
and a message named like words of Mivo (the code names them stop_ and match_, the wire does not).
Runs in mivo run and, with --build, with built programs too.

Usage: proto_grpc.py MIVO [--build]   (with the system's Python, which has grpcio)"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
from concurrent import futures

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import check, finish  # noqa: E402

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "proto")
TOOLS_PROTO = "/usr/lib/python3/dist-packages/grpc_tools/_proto"

WANT = """get 7 got tea
get 404: 1005 NOT_FOUND: no order 404
watch 1
watch 2
watch 3
upload 2 [5, 6]
chat 2 a
chat 4 b
ping
stop
match 42 kw!
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def python_server(pb, rpc):
    from google.protobuf import empty_pb2

    class Shop(rpc.ShopServicer):
        def Get(self, req, ctx):
            if req.id == 404:
                ctx.abort(grpc.StatusCode.NOT_FOUND, "no order 404")
            return pb.Answer(id=req.id, text="got " + req.text)

        def Watch(self, req, ctx):
            for i in range(1, req.id + 1):
                yield pb.Answer(id=i)

        def Upload(self, asks, ctx):
            seen = [a.id for a in asks]
            return pb.Answer(id=len(seen), seen=seen)

        def Chat(self, asks, ctx):
            for a in asks:
                yield pb.Answer(id=a.id * 2, text=a.text)

        def Ping(self, req, ctx):
            return empty_pb2.Empty()

        def Stop(self, req, ctx):
            return empty_pb2.Empty()

        def Match(self, req, ctx):
            return pb.match(stop=req.stop + 1, text=req.text + "!")

    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    rpc.add_ShopServicer_to_server(Shop(), server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    return server, port


def python_client(pb, rpc, port):
    """The same calls as client.mivo, printed the same way."""
    from google.protobuf import empty_pb2
    out = []
    with grpc.insecure_channel("127.0.0.1:%d" % port) as ch:
        grpc.channel_ready_future(ch).result(timeout=20)
        stub = rpc.ShopStub(ch)
        a = stub.Get(pb.Ask(id=7, text="tea"), timeout=20)
        out.append("get %d %s" % (a.id, a.text))
        try:
            stub.Get(pb.Ask(id=404), timeout=20)
            out.append("get 404: no error")
        except grpc.RpcError as e:
            out.append("get 404: 1005 %s: %s" % (e.code().name, e.details()))
        for x in stub.Watch(pb.Ask(id=3), timeout=20):
            out.append("watch %d" % x.id)
        s = stub.Upload(iter([pb.Ask(id=5), pb.Ask(id=6)]), timeout=20)
        out.append("upload %d [%s]" % (s.id, ", ".join(str(n) for n in s.seen)))
        for r in stub.Chat(iter([pb.Ask(id=1, text="a"), pb.Ask(id=2, text="b")]), timeout=20):
            out.append("chat %d %s" % (r.id, r.text))
        stub.Ping(empty_pb2.Empty(), timeout=20)
        out.append("ping")
        stub.Stop(empty_pb2.Empty(), timeout=20)
        out.append("stop")
        m = stub.Match(pb.match(stop=41, text="kw"), timeout=20)
        out.append("match %d %s" % (m.stop, m.text))
    return "\n".join(out) + "\n"


def start_mivo_server(cmd, work):
    port = free_port()
    proc = subprocess.Popen(cmd + ["--port", str(port)], cwd=work, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    check(line.startswith("Listening on"), "the Mivo server starts: %r" % line)
    return proc, port


def main():
    mivo = os.path.abspath(sys.argv[1])
    build = "--build" in sys.argv[2:]
    work = tempfile.mkdtemp(prefix="proto_grpc_")
    procs = []
    try:
        for name in ("svc.proto", "server.mivo", "client.mivo"):
            shutil.copy(os.path.join(HERE, name), work)
        subprocess.run([mivo, "proto", "svc.proto"], cwd=work, check=True, capture_output=True)
        py = os.path.join(work, "py")
        os.mkdir(py)
        subprocess.run([sys.executable, "-m", "grpc_tools.protoc", "-I.", "-I" + TOOLS_PROTO,
                        "--python_out=py", "--grpc_python_out=py", "svc.proto"], cwd=work, check=True)
        sys.path.insert(0, py)
        import svc_pb2 as pb
        import svc_pb2_grpc as rpc

        roads = [("run", [mivo, "run", "server.mivo"], [mivo, "run", "client.mivo"])]
        if build:
            for prog in ("server", "client"):
                subprocess.run([mivo, "build", "-o", prog, prog + ".mivo"], cwd=work, check=True, timeout=300)
            roads.append(("built", [os.path.join(work, "server")], [os.path.join(work, "client")]))
        server, port = python_server(pb, rpc)
        try:
            for road, serve, call in roads:
                got = subprocess.run(call + ["--addr", "127.0.0.1:%d" % port], cwd=work,
                                     capture_output=True, text=True, timeout=60)
                check(got.stdout == WANT and got.returncode == 0,
                      "%s client against grpcio: %r %s" % (road, got.stdout, got.stderr))
        finally:
            server.stop(0)
        for road, serve, call in roads:
            proc, port = start_mivo_server(serve, work)
            procs.append(proc)
            got = python_client(pb, rpc, port)
            check(got == WANT, "grpcio client against the %s server: %r" % (road, got))
            mine = subprocess.run(call + ["--addr", "127.0.0.1:%d" % port], cwd=work,
                                  capture_output=True, text=True, timeout=60)
            check(mine.stdout == WANT and mine.returncode == 0,
                  "%s client against the %s server: %r %s" % (road, road, mine.stdout, mine.stderr))
            proc.kill()
            proc.wait(timeout=20)
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
