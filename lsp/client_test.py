#!/usr/bin/env python3
"""A scripted editor: speaks framed JSON-RPC to `mivo lsp` and checks its answers.

Usage: client_test.py path/to/mivo
"""
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# How much longer every wait for the server may take: a sanitized mivo under load checks a
# document several times slower.
TIME_SCALE = float(os.environ.get("MIVO_LSP_TIME_SCALE", "1"))

MIVO = None


def frame(obj):
    body = json.dumps(obj).encode()
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


class Client:
    """One server process and the messages it sent, read on a thread of their own."""

    def __init__(self, cwd=None):
        self.proc = subprocess.Popen([MIVO, "lsp"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
        self.inbox = queue.Queue()
        self.notes = []  # publications seen while waiting for responses
        self.next_id = 1
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        out = self.proc.stdout
        while True:
            length = None
            while True:
                line = out.readline()
                if not line:
                    self.inbox.put(None)
                    return
                line = line.strip()
                if not line:
                    break
                name, _, value = line.partition(b":")
                assert name == b"Content-Length", line
                length = int(value)
            self.inbox.put(json.loads(out.read(length)))

    def raw(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj):
        self.raw(frame(obj))

    def notify(self, method, params=None):
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def request(self, method, params=None, id=None):
        if id is None:
            id = self.next_id
            self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": id, "method": method, "params": params})
        return self.response(id)

    def response(self, id, timeout=30):
        end = time.time() + timeout
        while True:
            m = self.inbox.get(timeout=max(0.1, end - time.time()))
            if m is None:
                raise EOFError("the server ended")
            if m.get("method") == "textDocument/publishDiagnostics":
                self.notes.append(m["params"])
                continue
            if m.get("id") == id:
                return m

    def publications(self, uri, count=1, timeout=10):
        """The next `count` publications for the URI, in order."""
        got = []
        end = time.time() + timeout * TIME_SCALE
        while len(got) < count:
            for n in list(self.notes):
                if n["uri"] == uri:
                    self.notes.remove(n)
                    got.append(n["diagnostics"])
                    if len(got) == count:
                        return got
            m = self.inbox.get(timeout=max(0.1, end - time.time()))
            if m is None:
                raise EOFError("the server ended")
            if m.get("method") == "textDocument/publishDiagnostics":
                self.notes.append(m["params"])
        return got

    def quiet_for(self, seconds):
        """Everything published within the time."""
        end = time.time() + seconds * TIME_SCALE
        while time.time() < end:
            try:
                m = self.inbox.get(timeout=max(0.01, end - time.time()))
            except queue.Empty:
                break
            if m and m.get("method") == "textDocument/publishDiagnostics":
                self.notes.append(m["params"])
        out, self.notes = self.notes, []
        return out

    def open(self, path, text):
        self.notify("textDocument/didOpen",
                    {"textDocument": {"uri": uri(path), "text": text, "languageId": "mivo", "version": 1}})

    def change(self, path, text):
        self.notify("textDocument/didChange",
                    {"textDocument": {"uri": uri(path)}, "contentChanges": [{"text": text}]})

    def at(self, method, path, line, character, **extra):
        params = {"textDocument": {"uri": uri(path)}, "position": {"line": line, "character": character}}
        params.update(extra)
        return self.request(method, params)

    def finish(self, shutdown=True, timeout=30):
        if shutdown:
            self.request("shutdown")
        self.notify("exit")
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        status = self.proc.wait(timeout=timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return status


def uri(path):
    from urllib.parse import quote
    return "file://" + quote(path)


def write(root, files):
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)


def rng(l1, c1, l2, c2):
    return {"start": {"line": l1, "character": c1}, "end": {"line": l2, "character": c2}}


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.realpath(self.tmp.name)
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            if c.proc.poll() is None:
                c.proc.kill()
                c.proc.wait()
            for f in (c.proc.stdin, c.proc.stdout, c.proc.stderr):
                try:
                    f.close()
                except (BrokenPipeError, OSError):
                    pass
        self.tmp.cleanup()

    def client(self, root=True):
        c = Client(cwd=self.root)
        self.clients.append(c)
        if root:
            c.request("initialize", {"rootUri": uri(self.root), "capabilities": {}})
        return c

    def path(self, name):
        return os.path.join(self.root, name)


class Lifecycle(Case):
    def test_initialize_and_shutdown(self):
        c = self.client(root=False)
        r = c.request("initialize", {"rootUri": None, "workspaceFolders": None})
        caps = r["result"]["capabilities"]
        self.assertEqual(caps["textDocumentSync"], {"openClose": True, "change": 1, "save": {}})
        self.assertEqual(caps["signatureHelpProvider"],
                         {"triggerCharacters": ["(", ","], "retriggerCharacters": [")"]})
        self.assertEqual(caps["renameProvider"], {"prepareProvider": True})
        self.assertEqual(r["result"]["serverInfo"], {"name": "mivo", "version": "0.1"})
        r = c.request("workspace/symbol", {}, id="text-id")
        self.assertEqual(r["id"], "text-id")
        self.assertEqual(r["error"], {"code": -32601, "message": "mivo lsp can't do workspace/symbol yet"})
        c.notify("workspace/symbol", {})  # a notification outside the table: no answer
        c.raw(b"Content-Length: 2\r\n\r\n{}")  # neither method nor id: no answer
        r = c.request("shutdown", id=7)
        self.assertEqual(r, {"jsonrpc": "2.0", "id": 7, "result": None})
        # Served as before after shutdown.
        self.assertIsNone(c.at("textDocument/hover", self.path("none.mivo"), 0, 0)["result"])
        self.assertEqual(c.finish(shutdown=False), 0)

    def test_exit_without_shutdown(self):
        c = self.client()
        self.assertEqual(c.finish(shutdown=False), 1)

    def test_bad_frames_end_the_server(self):
        cases = [
            b"Content-Type: x\r\n\r\n{}",                              # no Content-Length
            b"Content-Length: -4\r\n\r\n",                              # negative
            b"Content-Length: 1e3\r\n\r\n",                             # no integer
            b"Content-Length: 1073741824\r\n\r\n{",                     # above the cap
            b"X-Long: " + b"a" * 200000 + b"\r\n",                      # an endless header line
            b"Content-Length: 50\r\n\r\n{\"id\": 1",                    # cut short
        ]
        for data in cases:
            with self.subTest(data=data[:40]):
                c = self.client(root=False)
                try:
                    c.raw(data)
                    c.proc.stdin.close()
                except BrokenPipeError:
                    pass  # the server stopped reading early, as it should
                self.assertEqual(c.proc.wait(timeout=20), 1)
        # shutdown before a bad frame still ends with status 0
        c = self.client(root=False)
        c.request("shutdown")
        c.raw(b"Content-Length: nope\r\n\r\n")
        self.assertEqual(c.proc.wait(timeout=20), 0)

    def test_header_forms(self):
        c = self.client(root=False)
        body = json.dumps({"jsonrpc": "2.0", "id": 3, "method": "shutdown"}).encode()
        c.raw(b"content-length :  %d \ncontent-type: application/vscode-jsonrpc; charset=utf-8\n\n" % len(body) + body)
        self.assertEqual(c.response(3)["result"], None)
        self.assertEqual(c.finish(shutdown=False), 0)

    def test_bad_bodies_are_handled_one_by_one(self):
        c = self.client()
        p = self.path("a.mivo")
        c.open(p, "x: int = 1\nprint(x)\n")
        bad = [
            {"id": 1, "method": "textDocument/hover", "params": {"textDocument": {"uri": 5}, "position": "x"}},
            {"id": 2, "method": "textDocument/hover", "params": {"textDocument": {"uri": uri(p)}, "position": {"line": "0", "character": []}}},
            {"id": 3, "method": "textDocument/completion", "params": [1, 2]},
            {"id": 4, "method": "textDocument/references", "params": {"textDocument": {"uri": uri(p)}, "position": {"line": 1, "character": 6}, "context": 7}},
            {"id": 5, "method": "textDocument/rename", "params": {"textDocument": {"uri": uri(p)}, "position": {"line": 1, "character": 6}, "newName": 12}},
            {"id": 6, "method": "textDocument/signatureHelp", "params": {"textDocument": {"uri": uri(p)}, "position": {"line": -5, "character": 99999999999}}},
            {"id": 7, "method": "initialize", "params": {"workspaceFolders": [5, {"uri": 3}]}},
        ]
        for m in bad:
            c.send(dict(m, jsonrpc="2.0"))
            r = c.response(m["id"])
            self.assertEqual(r["id"], m["id"])
            if m["id"] == 5:
                self.assertEqual(r["error"]["code"], -32803)
            elif m["id"] == 7:
                self.assertIn("capabilities", r["result"])
            elif m["id"] == 4:
                self.assertIsInstance(r["result"], list)
            else:
                self.assertIsNone(r["result"])
        c.notify("textDocument/didOpen", {"textDocument": {"uri": uri(p), "text": 5}})
        c.notify("textDocument/didChange", {"textDocument": {"uri": uri(p)}, "contentChanges": "x"})
        # Nesting deeper than any message needs: ignored, and the server goes on.
        deep = b"[" * 200000 + b"]" * 200000
        body = b'{"jsonrpc":"2.0","id":8,"method":"textDocument/hover","params":' + deep + b"}"
        c.raw(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        c.raw(b"Content-Length: 3\r\n\r\n\xff\xfe{")  # no UTF-8, no JSON
        c.quiet_for(0.5)
        r = c.at("textDocument/hover", p, 1, 6)
        self.assertIn("x: int", r["result"]["contents"]["value"])
        self.assertEqual(c.finish(), 0)

    def test_exit_while_a_check_runs(self):
        # The check runs on its own thread; ending the server waits for it instead of
        # pulling its state away.
        files = {"lib%d.mivo" % k: "pub fn f%d(): int {\n    return %d\n}\n" % (k, k) for k in range(30)}
        write(self.root, files)
        main = "".join('import "lib%d"\n' % k for k in range(30)) + "".join(
            "print(lib%d.f%d())\n" % (k, k) for k in range(30))
        for pause in (0.0, 0.16, 0.2):
            with self.subTest(pause=pause):
                c = self.client()
                for k in range(5):
                    c.open(self.path("m%d.mivo" % k), main)
                time.sleep(pause)
                self.assertEqual(c.finish(), 0)
                self.assertEqual(c.proc.returncode, 0)

    def test_closed_output_is_only_a_lost_reply(self):
        proc = subprocess.Popen([MIVO, "lsp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                cwd=self.root)
        proc.stdout.close()  # the editor stopped reading
        doc = uri(self.path("a.mivo"))
        msgs = [{"jsonrpc": "2.0", "method": "textDocument/didOpen",
                 "params": {"textDocument": {"uri": doc, "text": "print(zz)\n"}}}]
        msgs += [{"jsonrpc": "2.0", "id": 100 + k, "method": "textDocument/hover",
                  "params": {"textDocument": {"uri": doc}, "position": {"line": 0, "character": 0}}}
                 for k in range(20)]
        proc.stdin.write(b"".join(frame(m) for m in msgs))
        proc.stdin.flush()
        time.sleep(0.4)  # the check publishes into the closed output too
        proc.stdin.write(frame({"jsonrpc": "2.0", "id": 1, "method": "shutdown"}) +
                         frame({"jsonrpc": "2.0", "method": "exit"}))
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=20), 0)


class Diagnostics(Case):
    def test_errors_sorted_and_cleared(self):
        c = self.client()
        p = self.path("main.mivo")
        c.open(p, "print(bb)\nprint(aa)\nprint(bb)\nprint(cc)\n")
        (d,) = c.publications(uri(p))
        self.assertEqual([x["message"] for x in d], ["undefined variable bb", "undefined variable aa",
                                                     "undefined variable bb", "undefined variable cc"])
        self.assertEqual(d[0]["range"], rng(0, 6, 0, 8))
        self.assertEqual(d[0]["severity"], 1)
        self.assertEqual(d[0]["source"], "mivo")
        c.change(p, "print(1)\n")
        self.assertEqual(c.publications(uri(p)), [[]])
        c.notify("textDocument/didSave", {"textDocument": {"uri": uri(p)}})
        self.assertEqual(c.quiet_for(0.6), [])  # cleared once, then nothing more
        self.assertEqual(c.finish(), 0)

    def test_imported_files(self):
        write(self.root, {"lib/bad.mivo": "pub fn f(): int {\n    return zz\n}\n"})
        c = self.client()
        a, b = self.path("a.mivo"), self.path("b.mivo")
        c.open(a, 'import "lib/bad"\nprint(bad.f())\n')
        c.open(b, 'import "./lib/../lib/bad"\nprint(bad.f())\n')
        got = {n["uri"]: n["diagnostics"] for n in c.quiet_for(1.0)}
        bad = uri(self.path("lib/bad.mivo"))
        self.assertEqual(set(got), {uri(a), uri(b), bad})
        self.assertEqual(len(got[bad]), 1)  # reported by both importers, published once
        self.assertEqual(got[bad][0]["range"], rng(1, 11, 1, 13))
        self.assertEqual(got[uri(a)][0]["message"], "lib/bad.mivo:2:12: undefined variable zz")
        self.assertEqual(got[uri(a)][0]["range"], rng(0, 7, 0, 16))
        self.assertEqual(got[uri(b)][0]["range"], rng(0, 7, 0, 25))
        # Closing both: the imported file's diagnostics go once nobody reports them.
        for p in (a, b):
            c.notify("textDocument/didClose", {"textDocument": {"uri": uri(p)}})
        got = {n["uri"]: n["diagnostics"] for n in c.quiet_for(1.0)}
        self.assertEqual(got, {uri(a): [], uri(b): [], bad: []})
        self.assertEqual(c.finish(), 0)

    def test_undefined_receivers(self):
        # The name that is not there, not a guess of its member's type, is what the editor shows.
        counter = "obj Counter {\n    n: int\n}\nc: Counter = Counter{n: 0}\n"
        hidden = ("undefined variable c: a function can't see the program's variables (c is "
                  "declared at 4:1); pass it as an argument")
        cases = [
            ("zz.x = 1\n", rng(0, 0, 0, 2), "undefined variable zz"),
            (counter + "fn bump() {\n    c.n = 5\n}\n", rng(5, 4, 5, 5), hidden),
            (counter + "fn show(): int {\n    return c.n\n}\n", rng(5, 11, 5, 12), hidden),
            ("total: int = cart.items.sum()\nprint(total)\n", rng(0, 13, 0, 17),
             "undefined variable cart"),
        ]
        c = self.client()
        p = self.path("main.mivo")
        for k, (text, where, message) in enumerate(cases):
            with self.subTest(text=text):
                if k == 0:
                    c.open(p, text)
                else:
                    c.change(p, text)
                (d,) = c.publications(uri(p))
                self.assertEqual([(x["range"], x["message"]) for x in d], [(where, message)])
        self.assertEqual(c.finish(), 0)

    def test_imports_that_are_no_files(self):
        # A pipe with no writer would hold the check, and exit with it; a device would be read
        # without end.
        os.mkfifo(self.path("pipe.mivo"))
        os.symlink("/dev/zero", self.path("zero.mivo"))
        os.symlink("/dev/null", self.path("null.mivo"))
        c = self.client()
        p = self.path("main.mivo")
        c.open(p, 'import "pipe"\nimport "zero"\nimport "null"\nprint(1)\n')
        (d,) = c.publications(uri(p))
        self.assertEqual([(x["range"], x["message"]) for x in d],
                         [(rng(0, 7, 0, 13), "cannot read the imported file pipe.mivo")])
        c.change(p, 'import "null"\nprint(1)\n')
        (d,) = c.publications(uri(p))
        self.assertEqual([x["message"] for x in d], ["cannot read the imported file null.mivo"])
        c.change(p, 'import "zero"\nprint(1)\n')
        (d,) = c.publications(uri(p))
        self.assertEqual([x["message"] for x in d], ["cannot read the imported file zero.mivo"])
        self.assertEqual(c.finish(timeout=10), 0)

    def test_newer_text_always_wins(self):
        # Each text names its own undefined variable; what is published must follow the
        # texts in order and end with the last, however the edits fall against the checks.
        libs = {"l%d.mivo" % k: "pub fn f(): int {\n    return %d\n}\n" % k for k in range(40)}
        write(self.root, libs)
        head = "".join('import "l%d"\n' % k for k in range(40))
        c = self.client()
        p = self.path("main.mivo")
        c.open(p, head + "print(v0)\n")
        for k in range(1, 16):
            time.sleep(0.05 + (k % 4) * 0.05)
            c.change(p, head + "print(v%d)\n" % k)
        seen = []
        for n in c.quiet_for(3.0):
            if n["uri"] == uri(p):
                self.assertEqual(len(n["diagnostics"]), 1)
                seen.append(int(n["diagnostics"][0]["message"].rsplit("v", 1)[1]))
        self.assertEqual(seen, sorted(seen))
        self.assertEqual(seen[-1], 15)
        self.assertEqual(c.finish(), 0)

    def test_positions_in_utf16(self):
        c = self.client()
        p = self.path("main.mivo")
        # é is one unit, the emoji two (a surrogate pair).
        c.open(p, 's: str = "é😀" + zz\n')
        (d,) = c.publications(uri(p))
        self.assertEqual(d[0]["range"], rng(0, 17, 0, 19))
        self.assertEqual(c.finish(), 0)

    def test_lone_carriage_return(self):
        # The lexer reads a lone CR as a blank of its line; so does the server.
        c = self.client()
        p = self.path("main.mivo")
        c.open(p, 'n: int = 1\r\nprint(n)\rprint(zz)\n')
        (d,) = c.publications(uri(p))
        self.assertEqual(len(d), 1)
        self.assertEqual(d[0]["range"], rng(1, 9, 1, 14))  # one line to the lexer
        c.change(p, 'n: int = 1\r\ns: str = "a\rb" + zz\r\nprint(n)\n')
        (d,) = c.publications(uri(p))
        self.assertEqual(d[0]["range"], rng(1, 17, 1, 19))
        r = c.at("textDocument/hover", p, 2, 6)
        self.assertEqual(r["result"]["contents"]["value"], "```mivo\nn: int\n```")
        self.assertEqual(c.finish(), 0)

    def test_syntax_error_keeps_records(self):
        c = self.client()
        p = self.path("main.mivo")
        c.open(p, "count: int = 1\nprint(count)\n")
        c.publications(uri(p), timeout=2) if False else c.quiet_for(0.5)
        c.change(p, "count: int = 1\nprint(count)\nprint(\n")
        c.quiet_for(0.5)
        r = c.at("textDocument/hover", p, 1, 8)
        self.assertEqual(r["result"]["contents"]["value"], "```mivo\ncount: int\n```")
        self.assertEqual(r["result"]["range"], rng(1, 6, 1, 11))
        # The name moved in the text that does not compile: the old record no longer holds.
        c.change(p, "count: int = 1\nprint(xx count\n")
        c.quiet_for(0.5)
        self.assertIsNone(c.at("textDocument/hover", p, 1, 6)["result"])
        self.assertIsNone(c.at("textDocument/definition", p, 1, 7)["result"])
        self.assertEqual(c.finish(), 0)

    def test_invalid_utf8_on_disk(self):
        # A folder name that is no UTF-8 reaches the message of an error in a file inside it.
        write(self.root, {"lib.mivo": b'import "caf\xe9/bad"\npub fn f(): int {\n    return bad.g()\n}\n',
                          b"caf\xe9/bad.mivo".decode("utf-8", "surrogateescape"):
                              "pub fn g(): int {\n    return zz\n}\n"})
        c = self.client()
        p = self.path("main.mivo")
        c.open(p, 'import "lib"\nprint(lib.f())\n')
        got = {n["uri"]: n["diagnostics"] for n in c.quiet_for(1.0)}
        self.assertEqual(got[uri(p)][0]["message"], "caf\ufffd/bad.mivo:2:12: undefined variable zz")
        self.assertEqual(c.at("textDocument/hover", p, 1, 2)["id"], c.next_id - 1)
        self.assertEqual(c.finish(), 0)


class Navigation(Case):
    def test_hover_definition(self):
        write(self.root, {"lib/geo.mivo": "pub fn area(w: int, h: int): int {\n    return w * h\n}\n"})
        c = self.client()
        p = self.path("main.mivo")
        c.open(p, 'import "lib/geo"\nsize: int = geo.area(2, 3)\nprint(size)\nprint("size")\n')
        c.quiet_for(0.5)
        r = c.at("textDocument/hover", p, 2, 7)["result"]
        self.assertEqual(r["contents"], {"kind": "markdown", "value": "```mivo\nsize: int\n```"})
        self.assertEqual(r["range"], rng(2, 6, 2, 10))
        r = c.at("textDocument/hover", p, 2, 2)["result"]  # print: the manual's brief text
        self.assertIn("print", r["contents"]["value"])
        self.assertTrue(r["contents"]["value"].endswith("*mivo doc print*"))
        self.assertIsNone(c.at("textDocument/hover", p, 1, 22)["result"])  # a number
        self.assertIsNone(c.at("textDocument/hover", p, 3, 8)["result"])   # inside a string
        r = c.at("textDocument/definition", p, 1, 17)["result"]
        self.assertEqual(r, {"uri": uri(self.path("lib/geo.mivo")), "range": rng(0, 7, 0, 11)})
        r = c.at("textDocument/definition", p, 2, 7)["result"]
        self.assertEqual(r, {"uri": uri(p), "range": rng(1, 0, 1, 4)})
        r = c.at("textDocument/definition", p, 0, 10)["result"]  # the import leads to the file
        self.assertEqual(r, {"uri": uri(self.path("lib/geo.mivo")), "range": rng(0, 0, 0, 3)})
        self.assertIsNone(c.at("textDocument/definition", p, 2, 2)["result"])  # built in
        self.assertIsNone(c.at("textDocument/definition", self.path("other.mivo"), 0, 0)["result"])
        self.assertEqual(c.finish(), 0)

    def test_completion(self):
        c = self.client()
        p = self.path("main.mivo")
        head = "nums: [int] = [1, 2]\nnumber: int = 3\n"
        c.open(p, head + "print(nums.)\n")
        r = c.at("textDocument/completion", p, 2, 11)["result"]
        labels = [i["label"] for i in r["items"]]
        self.assertEqual(r["isIncomplete"], False)
        self.assertIn("filter", labels)
        self.assertNotIn("if", labels)
        self.assertEqual(next(i for i in r["items"] if i["label"] == "sort"),
                         {"label": "sort", "kind": 2, "detail": "sort(): [int]"})
        c.change(p, head + "print(nu)\n")
        r = c.at("textDocument/completion", p, 2, 8)["result"]
        labels = [i["label"] for i in r["items"]]
        for name in ("nums", "number", "print", "len"):
            self.assertIn(name, labels)
        self.assertEqual(labels[-17:], ["if", "else", "while", "try", "throw", "skip", "stop", "fn", "return",
                                        "import", "pub", "lock", "obj", "trait", "defer", "assert", "match"])
        self.assertEqual(next(i for i in r["items"] if i["label"] == "nums"),
                         {"label": "nums", "kind": 6, "detail": "nums: [int]"})
        self.assertEqual(r["items"][-1], {"label": "match", "kind": 14})
        c.change(p, head + 's: str = "nu ${nu}"\n// nu\n')
        self.assertIsNone(c.at("textDocument/completion", p, 2, 12)["result"])  # in the string
        r = c.at("textDocument/completion", p, 2, 17)["result"]                  # in its ${...}
        self.assertIn("nums", [i["label"] for i in r["items"]])
        self.assertIsNone(c.at("textDocument/completion", p, 3, 5)["result"])   # a comment
        # Nothing compiles after this dot: no answer for members, the keywords for names.
        c.change(p, head + "print(}.)\n")
        self.assertIsNone(c.at("textDocument/completion", p, 2, 8)["result"])
        c.change(p, head + "}}}\n")
        self.assertEqual(len(c.at("textDocument/completion", p, 2, 1)["result"]["items"]), 17)
        self.assertEqual(c.finish(), 0)

    def test_signature_help(self):
        c = self.client()
        p = self.path("main.mivo")
        head = "fn add(a: int, b: int): int {\n    return a + b\n}\n"
        cases = [
            ("x: int = add(1, )\n", 3, 16, 1),
            # Arguments over several lines: the commas of the earlier lines count.
            ("y: int = add(\n    1,\n    2)\n", 5, 5, 1),
            ("y: int = add(\n    1,\n    2)\n", 4, 4, 0),
            ("y: int = add(\n    1,\n", 4, 6, 1),
            ("z: int = add(add(1, 2), )\n", 3, 24, 1),
            ('z: int = add(len("a, (b"), )\n', 3, 27, 1),
        ]
        for tail, line, character, active in cases:
            with self.subTest(tail=tail, line=line):
                c.open(p, head + tail)
                r = c.at("textDocument/signatureHelp", p, line, character)["result"]
                self.assertIsNotNone(r)
                self.assertEqual(r["signatures"], [{"label": "fn add(a: int, b: int): int",
                                                    "parameters": [{"label": [7, 13]}, {"label": [15, 21]}]}])
                self.assertEqual(r["activeSignature"], 0)
                self.assertEqual(r["activeParameter"], active)
        c.open(p, head + "print([1, ")
        self.assertIsNone(c.at("textDocument/signatureHelp", p, 3, 10)["result"])
        self.assertIsNone(c.at("textDocument/signatureHelp", p, 1, 4)["result"])
        self.assertEqual(c.finish(), 0)


class Workspace(Case):
    def files(self):
        write(self.root, {
            "a.mivo": "pub fn helper(n: int): int {\n    return n + 1\n}\n",
            "b.mivo": 'import "a"\nprint(a.helper(1))\n',
            "sub/c.mivo": 'import "../sub/../a"\nprint(a.helper(2))\nprint(a.helper(3))\n',
            ".hidden/d.mivo": 'import "../a"\nprint(a.helper(4))\n',
            "node_modules/e.mivo": 'import "../a"\nprint(a.helper(5))\n',
        })
        os.symlink(self.root, self.path("sub/loop"))

    def test_references(self):
        self.files()
        c = self.client()
        b = self.path("b.mivo")
        c.open(b, 'import "a"\nprint(a.helper(1))\nprint(a.helper(9))\n')  # unsaved text counts
        r = c.at("textDocument/references", b, 1, 9, context={"includeDeclaration": True})["result"]
        self.assertEqual(r, [
            {"uri": uri(self.path("a.mivo")), "range": rng(0, 7, 0, 13)},
            {"uri": uri(b), "range": rng(1, 8, 1, 14)},
            {"uri": uri(b), "range": rng(2, 8, 2, 14)},
            {"uri": uri(self.path("sub/c.mivo")), "range": rng(1, 8, 1, 14)},
            {"uri": uri(self.path("sub/c.mivo")), "range": rng(2, 8, 2, 14)},
        ])
        r = c.at("textDocument/references", b, 1, 9, context={"includeDeclaration": False})["result"]
        self.assertEqual(len(r), 4)
        self.assertEqual(c.at("textDocument/references", b, 1, 0, context={})["result"], [])  # built in
        self.assertEqual(c.at("textDocument/references", b, 1, 17, context={})["result"], [])  # a number
        self.assertEqual(c.finish(), 0)

    def test_no_root_uses_the_documents_folder(self):
        self.files()
        c = self.client(root=False)
        c.request("initialize", {"capabilities": {}})
        a = self.path("a.mivo")
        c.open(a, open(a).read())
        r = c.at("textDocument/references", a, 0, 9, context={"includeDeclaration": True})["result"]
        self.assertEqual(len(r), 4)
        self.assertEqual(c.finish(), 0)

    def test_rename(self):
        self.files()
        c = self.client()
        b = self.path("b.mivo")
        c.open(b, open(b).read())
        for name in ["9lives", "if", "two words", "name\n", " name", "a.b", "", "x // c"]:
            with self.subTest(name=name):
                r = c.at("textDocument/rename", b, 1, 9, newName=name)
                self.assertEqual(r["error"]["code"], -32803)
                self.assertEqual(r["error"]["message"],
                                 "%s isn't a name: names are letters, digits and _, not starting "
                                 "with a digit, and not a keyword" % json.dumps(name))
        r = c.at("textDocument/prepareRename", b, 1, 9)["result"]
        self.assertEqual(r, {"range": rng(1, 8, 1, 14), "placeholder": "helper"})
        r = c.at("textDocument/rename", b, 1, 9, newName="assist")["result"]["changes"]
        self.assertEqual(sorted(r), sorted(uri(self.path(n)) for n in ("a.mivo", "b.mivo", "sub/c.mivo")))
        self.assertEqual(r[uri(self.path("sub/c.mivo"))], [
            {"range": rng(1, 8, 1, 14), "newText": "assist"},
            {"range": rng(2, 8, 2, 14), "newText": "assist"}])
        for at, message in [((1, 6), "this is a file: rename the file, then its imports"),
                            ((1, 17), "there is no name here to rename")]:
            r = c.at("textDocument/prepareRename", b, *at)
            self.assertEqual(r["error"], {"code": -32803, "message": message})
        r = c.request("textDocument/prepareRename", {"textDocument": {"uri": uri(self.path("zz.mivo"))},
                                                      "position": {"line": 0, "character": 0}})
        self.assertEqual(r["error"]["message"], "this file isn't open")
        self.assertEqual(c.finish(), 0)

    def test_rename_refuses_breaks(self):
        c = self.client()
        p = self.path("main.mivo")
        c.open(p, "a: int = 1\nb: int = 2\nprint(a + b)\nprint(a)\n")
        r = c.at("textDocument/rename", p, 0, 0, newName="b")
        self.assertEqual(r["error"]["code"], -32803)
        self.assertTrue(r["error"]["message"].startswith("renaming would break main.mivo: "), r)
        r = c.at("textDocument/rename", p, 3, 6, newName="total")["result"]
        self.assertEqual(r["changes"][uri(p)], [
            {"range": rng(0, 0, 0, 1), "newText": "total"},
            {"range": rng(2, 6, 2, 7), "newText": "total"},
            {"range": rng(3, 6, 3, 7), "newText": "total"}])
        self.assertEqual(c.finish(), 0)

    def test_rename_fields_and_function_values(self):
        # A field named in obj literals, a function used as a value and an obj type, across
        # two files; the unopened file holds the declarations.
        write(self.root, {"shapes.mivo": "pub obj P {\n    x: int = 0\n}\n"
                                         "pub fn inc(n: int): int {\n    return n + 1\n}\n"
                                         "f: fn(int): int = inc\np: P = P { x: f(1) }\nprint(p.x)\n"})
        c = self.client()
        use = self.path("use.mivo")
        c.open(use, 'import "shapes"\ng: fn(int): int = shapes.inc\n'
                    'q: shapes.P = shapes.P { x: g(1) }\nprint(q.x)\n')
        shapes = self.path("shapes.mivo")
        cases = [
            ((2, 25), "width", {shapes: [rng(1, 4, 1, 5), rng(7, 11, 7, 12), rng(8, 8, 8, 9)],
                                use: [rng(2, 25, 2, 26), rng(3, 8, 3, 9)]}),
            ((1, 26), "step", {shapes: [rng(3, 7, 3, 10), rng(6, 18, 6, 21)],
                               use: [rng(1, 25, 1, 28)]}),
            ((2, 10), "Box", {shapes: [rng(0, 8, 0, 9), rng(7, 3, 7, 4), rng(7, 7, 7, 8)],
                              use: [rng(2, 10, 2, 11), rng(2, 21, 2, 22)]}),
        ]
        for at, name, want in cases:
            with self.subTest(name=name):
                r = c.at("textDocument/rename", use, *at, newName=name)
                self.assertIn("result", r, r)
                self.assertEqual(r["result"]["changes"], {
                    uri(path): [{"range": x, "newText": name} for x in ranges]
                    for path, ranges in want.items()})
        self.assertEqual(c.finish(), 0)

    def test_rename_refuses_built_in_names(self):
        c = self.client()
        p = self.path("main.mivo")
        c.open(p, 'h: str = crypto.sha256("ab")\nprint(len(h))\nn: int = 2\n')
        for at in [(1, 0), (1, 4), (1, 7), (0, 17), (0, 9), (0, 3), (2, 3)]:
            with self.subTest(at=at):
                for method, extra in [("textDocument/prepareRename", {}),
                                      ("textDocument/rename", {"newName": "other"})]:
                    r = c.at(method, p, *at, **extra)
                    self.assertEqual(r["error"], {"code": -32803,
                                                  "message": "a built-in name can't be renamed"})
        # Beside a built-in name, in a string or at a name that is no built-in's: no name.
        c.change(p, 'print("len") // len\nx: int = crypto.nothing()\n')
        for at in [(0, 5), (0, 8), (0, 17), (1, 18)]:
            with self.subTest(at=at):
                r = c.at("textDocument/prepareRename", p, *at)
                self.assertEqual(r["error"], {"code": -32803,
                                              "message": "there is no name here to rename"})
        self.assertEqual(c.finish(), 0)

    def test_rename_stays_in_the_workspace(self):
        # The declaration lies outside the root in a file nobody opened: it is never edited,
        # and since the uses alone would break, nothing is renamed.
        outside = os.path.join(self.root, "outside")
        ws = os.path.join(self.root, "ws")
        write(self.root, {"outside/lib.mivo": "pub fn helper(): int {\n    return 1\n}\n",
                          "ws/main.mivo": 'import "../outside/lib"\nprint(lib.helper())\n'})
        c = Client(cwd=ws)
        self.clients.append(c)
        c.request("initialize", {"rootUri": uri(ws)})
        p = os.path.join(ws, "main.mivo")
        c.open(p, open(p).read())
        r = c.at("textDocument/rename", p, 1, 11, newName="other")
        self.assertEqual(r["error"]["code"], -32803)
        self.assertTrue(r["error"]["message"].startswith("renaming would break main.mivo"), r)
        # Open in the editor, the outside file may be edited.
        lib = os.path.join(outside, "lib.mivo")
        c.open(lib, open(lib).read())
        r = c.at("textDocument/rename", p, 1, 11, newName="other")["result"]["changes"]
        self.assertEqual(sorted(r), sorted([uri(p), uri(lib)]))
        self.assertEqual(c.finish(), 0)


if __name__ == "__main__":
    MIVO = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=1)
