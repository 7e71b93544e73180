# Parsing a 20 MB JSON document (one line on standard input) and writing it back compactly.
import json
import sys

text = sys.stdin.buffer.read().rstrip(b"\n")
doc = json.loads(text)
back = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()
print(len(text))
print(len(back))
print(len(doc["records"]))
