# A TLS server that offers no HTTP/2 (ALPN picks http/1.1): prints its port, takes one
# handshake, and ends after 5 seconds at most.
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
ctx.set_alpn_protocols(["http/1.1"])
l = socket.socket()
l.bind(("127.0.0.1", 0))
l.listen(1)
l.settimeout(5)
print(l.getsockname()[1], flush=True)
try:
    c, _ = l.accept()
    c.settimeout(5)
    s = ctx.wrap_socket(c, server_side=True)
    s.recv(1)
except (OSError, ssl.SSLError):
    pass
