# Encodes header lists with Python's hpack (Huffman, indexing, a table size change) and prints
# the blocks in hex on one line, then the fields each decodes to, as the probe prints them.
import hpack

lists = [
    [(":method", "GET"), (":path", "/a?x=1"), (":authority", "127.0.0.1:8080"),
     ("user-agent", "python-h2"), ("accept", "*/*")],
    [(":method", "GET"), (":path", "/a?x=1"), (":authority", "127.0.0.1:8080"),
     ("user-agent", "python-h2"), ("x-long", "v" * 300), ("cookie", "a=1")],
    [(":method", "POST"), (":path", "/b"), ("x-long", "v" * 300),
     hpack.NeverIndexedHeaderTuple("authorization", "secret"), ("x-utf8", "h\u00e9 \u2603")],
]
e = hpack.Encoder()
blocks = [e.encode(lists[0]), e.encode(lists[1])]
e.header_table_size = 256  # emits a size update at the start of the next block
blocks.append(e.encode(lists[2]))
print(" ".join(b.hex() for b in blocks))
for l in lists:
    for n, v in l:
        print(f"{n}: {v}")
