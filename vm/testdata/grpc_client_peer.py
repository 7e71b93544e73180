# A grpcio client for the Mivo server: every call shape on raw bytes, then health and
# reflection through stubs that grpc_tools makes from health.proto and reflection.proto.
# One line per check; every call has a deadline, so it ends by itself.
import os, subprocess, sys, tempfile, time
import grpc

here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp()
subprocess.check_call([sys.executable, "-m", "grpc_tools.protoc", "-I" + here, "--python_out=" + work,
                       "--grpc_python_out=" + work, "health.proto", "reflection.proto"])
sys.path.insert(0, work)
import health_pb2, health_pb2_grpc, reflection_pb2, reflection_pb2_grpc

port = sys.argv[-1]
opts = [("grpc.enable_retries", 0)]
compression = grpc.Compression.Gzip if "gzip" in sys.argv else None
ch = grpc.insecure_channel("127.0.0.1:" + port, options=opts, compression=compression)

def say(name, what):
    print("%s: %s" % (name, what), flush=True)

def status(e):
    return "%s %s" % (e.code().name, e.details())

raw = dict(request_serializer=None, response_deserializer=None)
unary = lambda m: ch.unary_unary("/t.S/" + m, **raw)
try:
    say("echo", unary("Echo")(b"hi", timeout=5).decode())
    say("empty", unary("Echo")(b"", timeout=5).decode())
    say("large", len(unary("Echo")(b"x" * 300000, timeout=5)))
except grpc.RpcError as e:
    say("echo", status(e))
try:
    unary("Echo")(b"x" * (5 * 1024 * 1024), timeout=10)
except grpc.RpcError as e:
    say("huge", status(e))
for m in ("Fail", "Crash", "Nope"):
    try:
        unary(m)(b"x", timeout=5)
    except grpc.RpcError as e:
        say(m.lower(), status(e))
say("list", [x.decode() for x in ch.unary_stream("/t.S/List", **raw)(b"n", timeout=5)])
say("sum", ch.stream_unary("/t.S/Sum", **raw)(iter([b"1", b"2", b"3"]), timeout=5).decode())
say("chat", [x.decode() for x in ch.stream_stream("/t.S/Chat", **raw)(iter([b"a", b"b"]), timeout=5)])

h = health_pb2_grpc.HealthStub(ch)
for svc in ("", "t.S", "t.Down", "shop.Shop"):
    try:
        say("check " + (svc or "-"), health_pb2.HealthCheckResponse.ServingStatus.Name(
            h.Check(health_pb2.HealthCheckRequest(service=svc), timeout=5).status))
    except grpc.RpcError as e:
        say("check " + svc, status(e))
try:
    ch.unary_unary("/grpc.health.v1.Health/Check", **raw)(b"\x0a\x05ab", timeout=5)
except grpc.RpcError as e:
    say("broken check", status(e))
w = h.Watch(health_pb2.HealthCheckRequest(service="t.W"), timeout=5)
first = next(w).status
unary("Flip")(b"", timeout=5)
say("watch", [health_pb2.HealthCheckResponse.ServingStatus.Name(x) for x in (first, next(w).status)])
w.cancel()

r = reflection_pb2_grpc.ServerReflectionStub(ch)
Q = reflection_pb2.ServerReflectionRequest
out = list(r.ServerReflectionInfo(iter([Q(list_services=""),
                                        Q(file_containing_symbol="grpc.health.v1.Health.Check"),
                                        Q(file_by_filename="none.proto")]), timeout=5))
say("services", [s.name for s in out[0].list_services_response.service])
say("health file", [len(b) for b in out[1].file_descriptor_response.file_descriptor_proto])
say("no file", out[2].error_response.error_message)
ch.close()
