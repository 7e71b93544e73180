# A small DNS server on 127.0.0.1 for the name-lookup tests: the first label of the question
# picks the answer. Prints its port, then answers until it has seen `limit` questions or has
# waited 30 seconds in all.
import socket
import struct
import sys
import time

limit = int(sys.argv[1]) if len(sys.argv) > 1 else 20
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
end = time.time() + 30
seen = 0


def name_end(q, at):
    while q[at] != 0:
        at += 1 + q[at]
    return at + 1


def record(rtype, data):
    # A name pointing back at the question, the type, class IN, a TTL and the data.
    return struct.pack(">HHHIH", 0xC00C, rtype, 1, 60, len(data)) + data


while seen < limit and time.time() < end:
    s.settimeout(max(0.1, end - time.time()))
    try:
        q, addr = s.recvfrom(512)
    except socket.timeout:
        break
    seen += 1
    qid = struct.unpack(">H", q[:2])[0]
    question = q[12:name_end(q, 12) + 4]
    label = question[1:1 + question[0]].decode().lower()
    ident, flags, ancount, body = qid, 0x8180, 1, b""
    a = record(1, bytes([10, 1, 2, 3]))
    if label == "cname":
        cname = b"\x06target\x04test\x00"
        body = record(5, cname) + struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + bytes([10, 9, 8, 7])
        ancount = 2
    elif label == "wrongid":
        ident, body = (qid + 1) % 65536, a
    elif label == "nx":
        flags, ancount = 0x8183, 0
    elif label == "trunc":
        flags, body = 0x8380, a
    elif label == "query":
        flags, body = 0x0100, a  # QR clear: a question, not an answer
    elif label == "other":
        question = b"\x05other\x07example\x00\x00\x01\x00\x01"
        body = a
    elif label == "short":
        body = a[:5]
    elif label == "silent":
        continue
    else:
        body = a
    reply = struct.pack(">HHHHHH", ident, flags, 1, ancount, 0, 0) + question + body
    s.sendto(reply, addr)
