# A scripted HTTP/2 server for the client's tests: each connection gets one request, answered
# as its path says. Prints its port, serves the number of connections given, then ends; every
# socket has a time-out, so a stuck client can't keep it.
import socket, struct, sys, time
import h2.config, h2.connection, h2.events, h2.settings

def frame(kind, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload

def serve(sock):
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    path, sid, body, pinged, paths, bodies = None, None, b"", False, {}, {}
    deadline = time.time() + 10
    while time.time() < deadline:
        data = sock.recv(65536)
        if not data:
            return
        for ev in conn.receive_data(data):
            if isinstance(ev, h2.events.RequestReceived):
                sid, path = ev.stream_id, dict(ev.headers)[":path"]
                paths[sid], bodies[sid] = path, b""
                if path == "/w0-setup":
                    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
                if path == "/w0-body":
                    # The client could send nothing so far; from now on it may.
                    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 100})
                if path == "/ping":
                    conn.ping(b"12345678")
                if path == "/nostreams":
                    conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 0})
                if path == "/frame0":
                    sock.sendall(conn.data_to_send() + frame(4, 0, 0, struct.pack(">HI", 5, 0)))
                if path == "/goaway":
                    conn.close_connection(last_stream_id=0)
                    sock.sendall(conn.data_to_send())
                    time.sleep(0.2)
                    return
                if path == "/refused":
                    conn.reset_stream(sid, error_code=7)
                if path == "/bigframe":
                    sock.sendall(conn.data_to_send() + frame(0, 0, sid, b"x" * 16385))
                    time.sleep(0.2)
                    return
            elif isinstance(ev, h2.events.DataReceived):
                bodies[ev.stream_id] += ev.data
                conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.PingAckReceived):
                pinged = True
            elif isinstance(ev, h2.events.StreamEnded):
                answer(conn, sock, ev.stream_id, paths[ev.stream_id], bodies[ev.stream_id])
            elif isinstance(ev, h2.events.ConnectionTerminated):
                return
        out = conn.data_to_send()
        if out:
            sock.sendall(out)
        if path == "/ping" and pinged:
            pinged = False
            conn.send_headers(sid, [(":status", "200"), ("x-ping", "acked")], end_stream=True)
            sock.sendall(conn.data_to_send())

def answer(conn, sock, sid, path, body):
    if path == "/hello":
        conn.send_headers(sid, [(":status", "200"), ("content-type", "text/plain"),
                                ("set-cookie", "a=1"), ("set-cookie", "b=2"), ("x-two", "1"), ("x-two", "2")])
        conn.send_data(sid, b"hello", end_stream=True)
    elif path == "/interim":
        conn.send_headers(sid, [(":status", "100"), ("x-early", "yes")])
        conn.send_headers(sid, [(":status", "201"), ("x-late", "yes")], end_stream=True)
    elif path == "/big":
        conn.send_headers(sid, [(":status", "200")])
        rest = 200000
        while rest > 0:
            n = min(rest, conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if n == 0:
                sock.sendall(conn.data_to_send())
                for ev in conn.receive_data(sock.recv(65536)):
                    pass
                continue
            conn.send_data(sid, b"b" * n, end_stream=(n == rest))
            rest -= n
    elif path == "/trailers":
        conn.send_headers(sid, [(":status", "200")])
        conn.send_data(sid, b"data")
        conn.send_headers(sid, [("grpc-status", "0"), ("x-t", "end")], end_stream=True)
    elif path == "/reset-after":
        conn.send_headers(sid, [(":status", "200")])
        conn.send_data(sid, b"whole", end_stream=True)
        sock.sendall(conn.data_to_send())
        sock.sendall(frame(3, 0, sid, struct.pack(">I", 0)))
        return
    elif path == "/reset-before":
        conn.send_headers(sid, [(":status", "200")])
        conn.send_data(sid, b"cut")
        conn.reset_stream(sid, error_code=0)
    elif path == "/continuation":
        conn.max_outbound_frame_size = 16384
        conn.send_headers(sid, [(":status", "200")] + [("x-h%d" % i, "v" * 1000) for i in range(40)],
                          end_stream=True)
    elif path == "/bigfields":
        # Less than 64 KiB of frames (Huffman), 68 KiB of fields.
        conn.send_headers(sid, [(":status", "200")] + [("x-h%d" % i, "v" * 4000) for i in range(17)],
                          end_stream=True)
    elif path == "/hugeheaders":
        conn.send_headers(sid, [(":status", "200")] + [("x-h%d" % i, "v" * 4000) for i in range(20)],
                          end_stream=True)
    elif path in ("/echo", "/w0-setup", "/w0-body", "/nostreams", "/frame0"):
        conn.send_headers(sid, [(":status", "200"), ("x-got", str(len(body)))], end_stream=True)
    sock.sendall(conn.data_to_send())

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
listener.settimeout(20)
print(listener.getsockname()[1], flush=True)
for _ in range(int(sys.argv[1])):
    s, _ = listener.accept()
    s.settimeout(5)
    try:
        serve(s)
    except (OSError, h2.exceptions.ProtocolError):
        pass
    finally:
        s.close()
