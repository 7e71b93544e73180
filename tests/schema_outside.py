#!/usr/bin/env python3
# schema(T) against Python's jsonschema, on both roads: the JSON that convert makes of sample
# objs validates against the schema of their type, and documents that break the schema (a
# missing required field, an extra field, a wrong type, a byte out of range, a null where none
# is allowed, a wrong element deep in a recursive obj) are refused. Both roads print the same.
#
#   schema_outside.py MIVO
import json
import os
import subprocess
import sys
import tempfile

import jsonschema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outside  # noqa: E402

mivo = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp()
check = outside.check


source = r'''
// A line of an invoice.
obj Line {
    item: str  // what was sold
    count: int = 1
    price: float
    tax: ?float
    code: byte
}

obj Invoice {
    number: int
    day: date
    lines: [Line]
    labels: {str}
    notes: {str: str}
    paid: bool = false
    extra: json
}

obj Node {
    name: str
    kids: [Node]
    up: ?Node
}

obj Forest {
    trees: [Node]
    best: ?Node
}

a: Line = Line{item: "tea", count: 2, price: 3.5, tax: nil, code: 7}
b: Line = Line{item: "cup", price: 1.25, tax: 0.2, code: 255}
inv: Invoice = Invoice{number: 41, day: date(2026, 12, 16), lines: [a, b], labels: {"new"}, notes: {"to": "desk"}, extra: convert("[1, {\"x\": null}]")}
leaf: Node = Node{name: "leaf", kids: [], up: nil}
top: Node = Node{name: "top", kids: [leaf], up: nil}
f: Forest = Forest{trees: [top, leaf], best: top}
print(schema(Line))
ja: json = convert(a)
print(ja)
print(schema(Invoice))
jinv: json = convert(inv)
print(jinv)
print(schema(Node))
jtop: json = convert(top)
print(jtop)
print(schema(Forest))
jf: json = convert(f)
print(jf)
'''
exe = outside.build_main(mivo, work, source)
outs = []
for cmd in ([mivo, "run", "main.mivo"], [exe]):
    r = subprocess.run(cmd, capture_output=True, text=True, cwd=work, timeout=120)
    check(r.returncode == 0, "%s: %s" % (cmd[0], r.stderr))
    outs.append(r.stdout.splitlines())
check(outs[0] == outs[1], "the two roads differ")
lines = outs[0]
pairs = [(json.loads(lines[i]), json.loads(lines[i + 1])) for i in range(0, len(lines), 2)]
check(len(pairs) == 4, "four schemas and documents")
for schema, doc in pairs:
    jsonschema.Draft202012Validator.check_schema(schema)
    errors = list(jsonschema.Draft202012Validator(schema).iter_errors(doc))
    check(not errors, "%s validates: %s" % (json.dumps(doc)[:100], errors[:1]))

line, invoice, node, forest = (s for s, _ in pairs)
good_line = pairs[0][1]
bad = [
    (line, {k: v for k, v in good_line.items() if k != "item"}, "a missing required field"),
    (line, dict(good_line, more=1), "an extra field"),
    (line, dict(good_line, count="2"), "a str for an int"),
    (line, dict(good_line, count=2.5), "a float for an int"),
    (line, dict(good_line, code=300), "a byte above 255"),
    (line, dict(good_line, code=-1), "a byte below 0"),
    (line, dict(good_line, item=None), "null for a str"),
    (invoice, dict(pairs[1][1], labels=["a", "a"]), "a set with a repeated element"),
    (invoice, dict(pairs[1][1], notes={"to": 1}), "a map value of the wrong type"),
    (invoice, dict(pairs[1][1], lines=[dict(good_line, price="x")]), "a wrong field inside a list"),
    (node, {"name": "a", "kids": [{"name": "b", "kids": [{"name": 3, "kids": [], "up": None}],
                                   "up": None}], "up": None}, "a wrong field deep in a recursion"),
    (forest, dict(pairs[3][1], best={"name": "x", "kids": []}), "a recursive def missing a field"),
]
for schema, doc, what in bad:
    errors = list(jsonschema.Draft202012Validator(schema).iter_errors(doc))
    check(errors, "refused: " + what)
# Optional fields without a default may be null, and fields with a default may be left out.
ok = dict(good_line, tax=None)
del ok["count"]
check(not list(jsonschema.Draft202012Validator(line).iter_errors(ok)), "null and a left-out default")

outside.finish()
print("ok")
