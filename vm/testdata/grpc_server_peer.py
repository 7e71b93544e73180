# A gRPC server in Python (grpcio) for the client's tests, with handlers on raw bytes: it
# prints its port, answers the number of calls given (or stops after 60 seconds), then ends.
import sys, threading, time
from concurrent import futures
import grpc

done = threading.Semaphore(0)

def counted(f):
    def g(*args):
        try:
            return f(*args)
        finally:
            done.release()
    return g

def counted_stream(f):
    def g(*args):
        try:
            yield from f(*args)
        finally:
            done.release()
    return g

def echo(req, ctx):
    meta = dict(ctx.invocation_metadata())
    return b"echo " + req + b" " + meta.get("x-meta", "-").encode() + b" " + meta.get("user-agent", "").split(" ")[0].encode()

def fail(req, ctx):
    ctx.abort(grpc.StatusCode.NOT_FOUND, "no order \u00e9")

def slow(req, ctx):
    time.sleep(1)
    return b"late"

def big(req, ctx):
    return b"x" * (5 * 1024 * 1024)

def listing(req, ctx):
    for i in range(3):
        yield req + b" " + str(i).encode()

def total(reqs, ctx):
    return b"+".join(reqs)

def chat(reqs, ctx):
    for r in reqs:
        yield b"re " + r

handlers = {
    "Echo": grpc.unary_unary_rpc_method_handler(counted(echo)),
    "Fail": grpc.unary_unary_rpc_method_handler(counted(fail)),
    "Slow": grpc.unary_unary_rpc_method_handler(counted(slow)),
    "Big": grpc.unary_unary_rpc_method_handler(counted(big)),
    "List": grpc.unary_stream_rpc_method_handler(counted_stream(listing)),
    "Sum": grpc.stream_unary_rpc_method_handler(counted(total)),
    "Chat": grpc.stream_stream_rpc_method_handler(counted_stream(chat)),
}
server = grpc.server(futures.ThreadPoolExecutor(max_workers=4),
                     compression=grpc.Compression.Gzip if "gzip" in sys.argv else None)
server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("t.S", handlers),))
port = server.add_insecure_port("127.0.0.1:0")
server.start()
print(port, flush=True)
end = time.time() + 60
for _ in range(int(sys.argv[1])):
    if not done.acquire(timeout=max(0.1, end - time.time())):
        break
server.stop(0.5).wait()
