# A grpcio server over TLS with the certificate and key given, for one unary call: prints its
# port, answers, and ends after 10 seconds at most.
import sys, threading
from concurrent import futures
import grpc
done = threading.Event()
def echo(req, ctx):
    done.set()
    return b"tls " + req
s = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
s.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("t.S", {"Echo": grpc.unary_unary_rpc_method_handler(echo)}),))
creds = grpc.ssl_server_credentials([(open(sys.argv[2], "rb").read(), open(sys.argv[1], "rb").read())])
port = s.add_secure_port("127.0.0.1:0", creds)
s.start()
print(port, flush=True)
done.wait(10)
s.stop(0.5).wait()
