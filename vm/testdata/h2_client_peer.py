# A scripted HTTP/2 client for the server's tests: one connection per scenario, each printing
# what it saw. Every socket has a time-out and every loop a count, so it ends by itself.
import socket, struct, sys, time
import h2.config, h2.connection, h2.events, h2.settings, h2.errors

port = int(sys.argv[1])

def frame(kind, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload

def connect(settings=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    c.initiate_connection()
    if settings:
        c.update_settings(settings)
    s.sendall(c.data_to_send())
    return s, c

def pump(s, c, until, rounds=200):
    """Reads events up to the end of the batch in which `until(ev)` holds for one, or until
    the connection ends."""
    seen = []
    for _ in range(rounds):
        try:
            data = s.recv(65536)
        except (socket.timeout, ConnectionError):
            return seen
        if not data:
            return seen
        done = False
        for ev in c.receive_data(data):
            seen.append(ev)
            if isinstance(ev, h2.events.DataReceived):
                c.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            done = done or until(ev)
        flush(s, c)
        if done:
            return seen
    return seen

def flush(s, c):
    try:
        s.sendall(c.data_to_send())
    except ConnectionError:
        pass

def request(path, method="GET", body=b"", extra=()):
    s, c = connect()
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, [(":method", method), (":scheme", "http"), (":authority", "x"),
                         (":path", path)] + list(extra), end_stream=not body)
    if body:
        send_body(s, c, sid, body)
    s.sendall(c.data_to_send())
    return s, c, sid

# What the server said while a body went out, for answer() to read first.
early = []

def stream_over(ev):
    return isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset, h2.events.ConnectionTerminated))

def send_body(s, c, sid, body):
    while body:
        n = min(len(body), c.local_flow_control_window(sid), c.max_outbound_frame_size)
        if n == 0:
            s.sendall(c.data_to_send())
            seen = pump(s, c, lambda ev: isinstance(ev, h2.events.WindowUpdated) or stream_over(ev), 20)
            early.extend(seen)
            # A server that answers before the whole body came (one that refuses it) ends the
            # stream: the rest of the body has nowhere to go.
            if any(stream_over(ev) for ev in seen) or c.local_flow_control_window(sid) == 0:
                return
            continue
        c.send_data(sid, body[:n], end_stream=(n == len(body)))
        body = body[n:]

def answer(s, c, sid):
    status, headers, body = None, {}, b""
    events = early[:]
    early.clear()
    if not any(stream_over(ev) for ev in events):
        events += pump(s, c, stream_over)
    for ev in events:
        if isinstance(ev, h2.events.ResponseReceived):
            headers = dict(ev.headers)
        if isinstance(ev, h2.events.DataReceived):
            body += ev.data
        # A complete answer stays complete whatever follows it (a reset of what is left of
        # the request's body).
        if isinstance(ev, h2.events.StreamEnded):
            break
        if isinstance(ev, h2.events.StreamReset):
            return "reset %d" % ev.error_code
        if isinstance(ev, h2.events.ConnectionTerminated):
            return "goaway %s" % h2.errors.ErrorCodes(ev.error_code).name
    return "%s %s %d" % (headers.get(":status"), headers.get("content-type"), len(body))

def say(name, what):
    print(name + ": " + what, flush=True)

# The server's SETTINGS come first, with its limit of streams.
s, c = connect()
for ev in pump(s, c, lambda ev: isinstance(ev, h2.events.RemoteSettingsChanged)):
    if isinstance(ev, h2.events.RemoteSettingsChanged):
        say("settings", str(ev.changed_settings[h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS].new_value))
s.close()

s, c, sid = request("/hello")
say("hello", answer(s, c, sid))
s.close()

# A body of several windows: the server gives the windows back while it collects it.
s, c, sid = request("/echo?x=1", "POST", b"b" * 90000)
say("echo", answer(s, c, sid))
s.close()

# A body over the server's limit is refused at once.
s, c, sid = request("/echo", "POST", b"b" * 150000)
say("too big", answer(s, c, sid))
s.close()

# A small window of our own: the answer of 100000 bytes comes as we give the window back.
s, c = connect({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1000})
sid = c.get_next_available_stream_id()
c.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "x"), (":path", "/big")], end_stream=True)
s.sendall(c.data_to_send())
say("small window", answer(s, c, sid))
s.close()

# PING comes back with its payload.
s, c = connect()
c.ping(b"mivo-png")
s.sendall(c.data_to_send())
for ev in pump(s, c, lambda ev: isinstance(ev, h2.events.PingAckReceived)):
    if isinstance(ev, h2.events.PingAckReceived):
        say("ping", ev.ping_data.decode())
s.close()

# Headers split into CONTINUATION frames.
s, c = connect()
c.max_outbound_frame_size = 16384
sid = c.get_next_available_stream_id()
c.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "x"), (":path", "/hello")] +
               [("x-h%d" % i, "v" * 1000) for i in range(30)], end_stream=True)
s.sendall(c.data_to_send())
say("continuation", answer(s, c, sid))
s.close()

# A header block of more than 64 KiB ends the connection.
s, c = connect()
sid = c.get_next_available_stream_id()
c.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "x"), (":path", "/hello")] +
               [("x-h%d" % i, "v" * 4000) for i in range(20)], end_stream=True)
s.sendall(c.data_to_send())
say("huge headers", answer(s, c, sid))
s.close()

# Raw frames the rules forbid: a request on an even stream, a frame too large.
for name, raw in (("even stream", frame(1, 5, 2, b"\x82\x86\x84")),
                  ("big frame", frame(0, 0, 1, b"x" * 16385))):
    s, c = connect()
    s.sendall(raw)
    seen = pump(s, c, lambda ev: isinstance(ev, h2.events.ConnectionTerminated))
    ends = [h2.errors.ErrorCodes(ev.error_code).name for ev in seen if isinstance(ev, h2.events.ConnectionTerminated)]
    say(name, " ".join(ends) or "nothing")
    s.close()

# The 101st open request is refused; the first 100 are answered.
s, c = connect()
for i in range(101):
    sid = c.get_next_available_stream_id()
    c.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":authority", "x"), (":path", "/echo")])
s.sendall(c.data_to_send())
seen = pump(s, c, lambda ev: isinstance(ev, h2.events.StreamReset))
resets = [(ev.stream_id, int(ev.error_code)) for ev in seen if isinstance(ev, h2.events.StreamReset)]
say("101 streams", str(resets))
s.close()

# GOAWAY from the client: the open request is still answered.
s, c = connect()
sid = c.get_next_available_stream_id()
c.send_headers(sid, [(":method", "GET"), (":scheme", "http"), (":authority", "x"), (":path", "/hello")], end_stream=True)
s.sendall(c.data_to_send() + frame(7, 0, 0, struct.pack(">II", sid, 0)))
say("goaway", answer(s, c, sid))
s.close()
