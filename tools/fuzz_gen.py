"""Writes one random Mivo program that compiles, runs the same way every time and ends: typed
expressions drawn from the grammar for each type, statements that mix every kind of value, and
now and then an error that nothing catches at a random place.

    program(seed, faults) -> source text

What may fail at run time (an index out of range, a missing key, a division by zero, a
conversion) is written only inside `try`, or as the one uncaught error, so that most programs
run to their end. Loops are counted, recursion is bounded by its argument, spawned work has no
pauses, and no value can reach itself (no cycles)."""
import random
import re

# Faults already known and being fixed elsewhere, by the names the generator's features test
# for: it leaves out what shows them until they are fixed (or --faults NAME writes it). None now.
KNOWN_FAULTS: set = set()

def arrow(body):
    """A lambda's expression body: one that starts with a brace would read as a block."""
    return "(%s)" % body if body.startswith("{") else body


INT_EDGES = ["0", "1", "2", "3", "7", "-1", "-2", "63", "64", "65", "255", "256", "65535",
             "2147483647", "2147483648", "-2147483649", "4294967296", "9223372036854775807",
             "-9223372036854775807", "(-9223372036854775807 - 1)", "0xFF", "0x7F",
             "4611686018427387904", "1000000007", "-100", "100"]
FLOAT_EDGES = ["0.0", "-0.0", "0.5", "1.5", "-2.5", "2.675", "1e308", "-1e308", "5e-324",
               "1e-300", "0.1", "0.3", "100.762", "123456789.125", "1e16", "3.0", "-7.25",
               "(0.0 / 0.0)", "(1.0 / 0.0)", "(-1.0 / 0.0)"]
TEXTS = ['""', '"é"', '"日本語😀"', '"  pad  é"', '"ÉTÉ"', '"ﬁne"', '"ß"', '"İstanbul"',
         '"Ω≈ç√"', '"quote\\"q"', '"a\\tb"', '"line\\nfeed"', '"\U0010FFFF"', '"1e400𝄞music"',
         '"0"', '"-1"', '"42"', '"3.5"', '"true"', '"{\\"a\\": 1}"', '"[1, 2]"', '"ǅemal"',
         '"Σσς"', '"abcabc"', '"a,b,,c"', '" x y  z "', '"\\\\back"', '"x"', '"Zoë"',
         '"\u0300e"', '"null"', '"9223372036854775808"', '"-0"', '"1_000"', '"  7 "']
NUL_TEXTS = ['"a\\0b"', '"\\0"']
JSON_TEXTS = ['"{\\"a\\": 1, \\"b\\": [true, null, 2.5]}"', '"[1, 2, 3]"', '"\\"é\\""',
              '"{\\"x\\": 5, \\"y\\": 6}"', '"1e400"', '"-0.0"', '"{\\"a\\": {\\"b\\": {}}}"',
              '"[1, 2"', '"{\\"a\\": 1,}"', '"nul"', '"9223372036854775807"',
              '"\\"\\\\u00e9\\\\ud834\\\\udd1e\\""', '"[]"', '"  {} "']
PATTERNS = ['"*"', '"a*"', '"*.txt"', '"?"', '"[a-z]*"', '"**"', '"*é*"', '"[!a]*"']

JSONABLE = [("int",), ("str",), ("float",), ("bool",), ("byte",), ("list", ("int",)),
            ("list", ("byte",)), ("map", ("str",), ("int",)), ("set", ("str",)), ("json",),
            ("list", ("json",)), ("map", ("str",), ("list", ("str",)))]
SCALARS = ["int", "int", "int", "str", "str", "bool", "float", "byte"]
KEYS = ["int", "str", "byte", "bool"]


def show(t):
    k = t[0]
    if k == "list":
        return "[%s]" % show(t[1])
    if k == "map":
        return "{%s: %s}" % (show(t[1]), show(t[2]))
    if k == "set":
        return "{%s}" % show(t[1])
    if k == "opt":
        return "?" + show(t[1])
    if k == "fn":
        r = ": " + show(t[2]) if t[2] else ""
        return "fn(%s)%s" % (", ".join(show(p) for p in t[1]), r)
    if k in ("obj", "trait"):
        return t[1]
    return k


T_INT, T_STR, T_BOOL, T_FLOAT, T_BYTE = ("int",), ("str",), ("bool",), ("float",), ("byte",)
T_JSON, T_ERROR = ("json",), ("error",)


def scalar(t):
    return t[0] in ("int", "str", "bool", "float", "byte")


def plain_elem(t):
    return t[0] in ("int", "byte", "str", "float")


def keyable(t):
    return t[0] in ("int", "byte", "str", "bool")


class Gen:
    def __init__(self, seed, faults=()):
        self.rng = random.Random(seed)
        self.known = KNOWN_FAULTS - set(faults)
        self.lines = []
        self.depth = 0
        self.count = 0
        self.scopes = [{}]
        self.frozen = set()
        self.funcs = {}      # name -> (param types, result, raises)
        self.objs = {}       # name -> {"fields": [(name, type, default)], "methods": {...}, "traits": [...]}
        self.traits = {}     # name -> {method: (params, result)}
        self.locks = {}
        self.try_depth = 0
        self.loop_depth = 0
        self.lambda_scope = None   # the scope index where the lambda's own names begin
        self.fn_result = None
        self.in_fn = False
        self.budget = 0
        self.ident = set()
        self.hidden = set()
        self.defaults = {}   # trait methods with a body -> their trait

    # ---- helpers

    def r(self, n):
        return self.rng.randrange(n)

    def chance(self, p):
        return self.rng.random() < p

    def pick(self, xs):
        return self.rng.choice(xs)

    def name(self, base):
        self.count += 1
        return "%s%d" % (base, self.count)

    def emit(self, line):
        self.lines.append("    " * self.depth + line)

    def open(self, line):
        self.emit(line + " {")
        self.depth += 1
        self.scopes.append({})

    def close(self, tail=""):
        self.scopes.pop()
        self.depth -= 1
        self.emit("}" + tail)

    def declare(self, n, t, frozen=False):
        self.scopes[-1][n] = t
        if frozen:
            self.frozen.add(n)

    def vars_of(self, t, assignable=False):
        out = [] if assignable else [n for n, lt in sorted(self.locks.items()) if lt == t]
        for i, scope in enumerate(self.scopes):
            for n, vt in scope.items():
                if vt != t:
                    continue
                outer = self.lambda_scope is not None and i < self.lambda_scope
                if outer and (assignable or not scalar(vt)):
                    continue   # a lambda copies what it captures, and only plain values here
                if assignable and n in self.frozen or n in self.hidden:
                    continue
                out.append(n)
        return out

    def all_vars(self):
        out = []
        for i, scope in enumerate(self.scopes):
            for n, vt in scope.items():
                if self.lambda_scope is not None and i < self.lambda_scope and not scalar(vt):
                    continue
                out.append((n, vt))
        return out

    def risky(self):
        return self.try_depth > 0

    # ---- types

    def gen_type(self, d=2, key=False):
        if key:
            return (self.pick(KEYS),)
        roll = self.r(20)
        if d <= 0 or roll < 9:
            return (self.pick(SCALARS),)
        if roll < 13:
            return ("list", self.gen_type(d - 1))
        if roll < 15:
            return ("map", self.gen_type(0, key=True), self.gen_type(d - 1))
        if roll < 16:
            return ("set", self.gen_type(0, key=True))
        if roll < 17 and self.objs:
            return ("obj", self.pick(sorted(self.objs)))
        if roll < 18:
            return ("opt", self.pick([T_INT, T_STR, T_FLOAT] + [("obj", o) for o in sorted(self.objs)]))
        if roll < 19:
            return T_JSON
        return ("fn", (T_INT,), T_INT)

    # ---- expressions

    def lit(self, t):
        k = t[0]
        if k == "int":
            return self.pick(INT_EDGES) if self.chance(0.6) else str(self.r(200) - 50)
        if k == "byte":
            return self.pick(["0", "1", "7", "127", "128", "200", "254", "255", "16"])
        if k == "float":
            return self.pick(FLOAT_EDGES) if self.chance(0.7) else "%d.%d" % (self.r(100), self.r(1000))
        if k == "bool":
            return self.pick(["true", "false"])
        if k == "str":
            pool = TEXTS + ([] if "nul-in-error" in self.known else NUL_TEXTS)
            return self.pick(pool)
        raise AssertionError(t)

    def ex(self, t, d=3, ctx=False):
        """An expression of type t. Without ctx the place gives no type, so a literal whose
        type comes from its place (an empty list, nil, a json value) is passed through an
        identity function of type t."""
        e = self.ex_(t, d)
        if not ctx and self.literal(t, e):
            self.ident.add(t)
            return "as_%s(%s)" % (self.slug(t), e)
        return e

    def literal(self, t, e):
        k = t[0]
        if k in ("list", "map", "set"):
            if e[0] not in "[{":
                return False
            # A literal with elements of a plain type gets its type from them.
            inferable = ("int", "str", "bool", "float")
            if k == "list":
                return not (t[1][0] in inferable and e != "[]")
            if k == "map":
                return not (t[1][0] in ("int", "str", "bool") and t[2][0] in inferable and e != "{}")
            return not (t[1][0] in ("int", "str", "bool") and e != "{}")
        if k in ("opt", "json", "trait"):
            # Only a name of this very type, or a call that gives it, keeps its type here.
            return e not in self.vars_of(t) and not self.gives(e, t)
        if k == "byte":
            return e[0].isdigit() or e[0] == "("
        return False

    def gives(self, e, t):
        call = e.split("(", 1)[0]
        return call in self.funcs and self.funcs[call][1] == t and e.endswith(")")

    def recv(self, t, d):
        """An expression that a method is called on."""
        e = self.ex(t, d)
        if e[0].isdigit() or e[0] == "-" and t[0] in ("int", "float"):
            return "(%s)" % e
        return e

    def ex_(self, t, d):
        self.budget += 1
        if self.budget > 4000:
            d = 0
        k = t[0]
        vs = self.vars_of(t)
        if vs and self.chance(0.35 if d > 0 else 0.7):
            return self.pick(vs)
        if k in ("int", "byte", "float", "bool", "str"):
            return getattr(self, "ex_" + k)(d)
        if k == "list":
            return self.ex_list(t, d)
        if k == "map":
            return self.ex_map(t, d)
        if k == "set":
            return self.ex_set(t, d)
        if k == "opt":
            return self.ex_opt(t, d)
        if k == "obj":
            return self.ex_obj(t, d)
        if k == "trait":
            impl = [o for o, v in sorted(self.objs.items()) if t[1] in v["traits"]]
            return self.ex_obj(("obj", self.pick(impl)), d)
        if k == "json":
            return self.ex_json(d)
        if k == "fn":
            return self.ex_fn(t, d)
        if k == "error":
            return "error(%d, %s)" % (100 + self.r(50), self.ex(T_STR, 0))
        raise AssertionError(t)

    def call_of(self, t, d):
        """A call of a generated function that gives t, or None."""
        fs = [n for n, (ps, res, raises) in sorted(self.funcs.items())
              if res == t and (not raises or self.risky())]
        if not fs or d <= 0 or self.lambda_scope is not None:
            return None
        n = self.pick(fs)
        ps = self.funcs[n][0]
        return "%s(%s)" % (n, ", ".join(self.ex(p, d - 1, True) for p in ps))

    def ex_int(self, d):
        if d <= 0:
            return self.lit(T_INT)
        roll = self.r(30)
        if roll < 5:
            return self.lit(T_INT)
        if roll < 10:
            op = self.pick(["+", "-", "*", "&", "|", "^", "<<", ">>", "+", "-", "*"])
            if op in ("<<", ">>") and not self.risky():
                # A negative count raises; counts past 63 are kept.
                return "(%s %s (%s & 127))" % (self.ex(T_INT, d - 1), op, self.ex(T_INT, d - 1))
            return "(%s %s %s)" % (self.ex(T_INT, d - 1), op, self.ex(T_INT, d - 1))
        if roll < 12:
            op = self.pick(["/", "%"])
            if self.risky():
                return "(%s %s %s)" % (self.ex(T_INT, d - 1), op, self.ex(T_INT, d - 1))
            return "(%s %s ((%s & 15) + 1))" % (self.ex(T_INT, d - 1), op, self.ex(T_INT, d - 1))
        if roll < 13:
            return "(-%s)" % self.ex(T_INT, d - 1)
        if roll < 15:
            c = self.call_of(T_INT, d)
            if c:
                return c
        if roll < 17:
            lt = ("list", self.pick([T_INT, T_STR, T_FLOAT, T_BOOL, T_BYTE, ("list", T_INT)]))
            return "len(%s)" % self.ex(lt, d - 1)
        if roll < 18:
            return "len(%s)" % self.ex(T_STR, d - 1)
        if roll < 19:
            return "%s.index(%s)" % (self.ex(T_STR, d - 1), self.ex(T_STR, d - 1))
        if roll < 20:
            lt = self.pick([T_INT, T_STR, T_BYTE, T_BOOL])
            return "%s.index(%s)" % (self.ex(("list", lt), d - 1), self.ex(lt, d - 1))
        if roll < 21:
            return "%s.sum()" % self.ex(("list", T_INT), d - 1)
        if roll < 22 and self.risky():
            m = self.pick(["min", "max"])
            return "%s.%s()" % (self.ex(("list", T_INT), d - 1), m)
        if roll < 23:
            return "tonum(%s)" % self.ex(T_BYTE, d - 1)
        if roll < 24 and self.risky():
            src = self.pick([T_STR, T_FLOAT])
            return "toint_%s(%s)" % (src[0], self.ex(src, d - 1))
        if roll < 25:
            return "len(%s)" % self.ex(("map", (self.pick(KEYS),), T_INT), d - 1)
        if roll < 26:
            if self.risky() and self.chance(0.3):
                return "len(%s)" % self.ex(T_JSON, d - 1)
            return "%s.code" % self.some_error()
        if roll < 27:
            return self.index_of(T_INT, d)
        if roll < 28:
            ot = ("opt", T_INT)
            return "(%s ?? %s)" % (self.ex(ot, d - 1), self.ex(T_INT, d - 1))
        if roll < 29:
            f = self.obj_field_of(T_INT, d)
            if f:
                return f
        return self.lit(T_INT)

    def some_error(self):
        """An error value; outside try one that is surely not nil."""
        if self.risky():
            return self.ex(T_ERROR, 0)
        return "error(%d, %s)" % (100 + self.r(900), self.ex(T_STR, 0))

    def index_of(self, t, d):
        """An element of a list or map, where a failed lookup may raise."""
        if self.risky():
            if self.chance(0.5) or "map-lookup-in-try" in self.known:
                return "%s[%s]" % (self.ex(("list", t), d - 1), self.ex(T_INT, d - 1))
            kt = (self.pick(KEYS),)
            return "%s[%s]" % (self.ex(("map", kt, t), d - 1), self.ex(kt, d - 1))
        return self.lit(t) if scalar(t) else self.ex(t, 0)

    def obj_field_of(self, t, d):
        opts = [(o, f) for o, v in sorted(self.objs.items()) for f, ft, _ in v["fields"] if ft == t]
        if not opts:
            return None
        o, f = self.pick(opts)
        return "%s.%s" % (self.ex(("obj", o), d - 1), f)

    def ex_byte(self, d):
        if d <= 0:
            return self.lit(T_BYTE)
        roll = self.r(10)
        if roll < 3:
            return self.lit(T_BYTE)
        if roll < 6:
            op = self.pick(["+", "-", "*", "&", "|", "^", ">>", "<<"])
            return "(%s %s %s)" % (self.ex(T_BYTE, d - 1), op, self.ex(T_BYTE, d - 1))
        if roll < 8:
            return "tobyte(%s)" % self.ex(T_INT, d - 1)
        if roll < 9:
            return self.index_of(T_BYTE, d)
        c = self.call_of(T_BYTE, d)
        return c or self.lit(T_BYTE)

    def ex_float(self, d):
        if d <= 0:
            return self.lit(T_FLOAT)
        roll = self.r(16)
        if roll < 4:
            return self.lit(T_FLOAT)
        if roll < 8:
            op = self.pick(["+", "-", "*", "/"])
            return "(%s %s %s)" % (self.ex(T_FLOAT, d - 1), op, self.ex(T_FLOAT, d - 1))
        if roll < 9:
            return "tofloat(%s)" % self.ex(T_INT, d - 1)
        if roll < 10:
            m = self.pick(["floor()", "ceil()", "trunc()", "sqrt()", "round()", "round(2)",
                           "exp()", "log()", "sin()", "cos()", "pow(0.5)", "pow(2.0)"])
            return "%s.%s" % (self.recv(T_FLOAT, d - 1), m)
        if roll < 11:
            return "(-%s)" % self.ex(T_FLOAT, d - 1)
        if roll < 12 and self.risky():
            return "tofloat_str(%s)" % self.ex(T_STR, d - 1)
        if roll < 13:
            return "%s.mean()" % self.ex(("list", self.pick([T_INT, T_FLOAT])), d - 1) \
                if self.risky() else "[%s].mean()" % self.ex(T_FLOAT, d - 1)
        if roll < 14:
            return "%s.sum()" % self.ex(("list", T_FLOAT), d - 1)
        if roll < 15:
            return self.index_of(T_FLOAT, d)
        c = self.call_of(T_FLOAT, d)
        return c or self.lit(T_FLOAT)

    def ex_bool(self, d):
        if d <= 0:
            return self.lit(T_BOOL)
        roll = self.r(24)
        if roll < 2:
            return self.lit(T_BOOL)
        if roll < 7:
            t = self.pick([T_INT, T_INT, T_FLOAT, T_STR, T_BYTE])
            op = self.pick(["==", "!=", "<", "<=", ">", ">="])
            return "(%s %s %s)" % (self.ex(t, d - 1), op, self.ex(t, d - 1))
        if roll < 9:
            op = self.pick(["&&", "||", "==", "!="])
            return "(%s %s %s)" % (self.ex(T_BOOL, d - 1), op, self.ex(T_BOOL, d - 1))
        if roll < 10:
            return "!%s" % self.ex(T_BOOL, d - 1)
        if roll < 12:
            m = self.pick(["contains", "starts", "ends"])
            return "%s.%s(%s)" % (self.ex(T_STR, d - 1), m, self.ex(T_STR, d - 1))
        if roll < 13:
            return "%s.matches(%s)" % (self.ex(T_STR, d - 1), self.pick(PATTERNS))
        if roll < 15:
            kt = (self.pick(KEYS),)
            c = self.pick([("map", kt, self.gen_type(1)), ("set", kt)])
            return "has(%s, %s)" % (self.ex(c, d - 1), self.ex(kt, d - 1))
        if roll < 16:
            lt = self.pick([T_INT, T_STR, T_FLOAT, T_BOOL, T_BYTE])
            return "%s.has(%s)" % (self.ex(("list", lt), d - 1), self.ex(lt, d - 1))
        if roll < 17:
            ot = ("opt", self.pick([T_INT, T_STR]))
            return "(%s %s nil)" % (self.unnarrowed(ot, self.ex(ot, d - 1)), self.pick(["==", "!="]))
        if roll < 18:
            return "(%s %s nil)" % (self.ex(T_ERROR, 0), self.pick(["==", "!="]))
        if roll < 19:
            return "(%s is %s)" % (self.unnarrowed(T_JSON, self.ex(T_JSON, d - 1)),
                                   self.pick(["int", "float", "str", "bool"]))
        if roll < 20:
            traits = [tr for tr in sorted(self.traits) if any(tr in v["traits"] for v in self.objs.values())]
            if traits:
                tr = self.pick(traits)
                impl = [o for o, v in sorted(self.objs.items()) if tr in v["traits"]]
                return "(%s is %s)" % (self.unnarrowed(("trait", tr), self.ex(("trait", tr), d - 1)),
                                       self.pick(impl))
        if roll < 21:
            c = self.call_of(T_BOOL, d)
            if c:
                return c
        if roll < 22:
            return self.index_of(T_BOOL, d)
        return self.lit(T_BOOL)

    def ex_str(self, d):
        if d <= 0:
            return self.lit(T_STR)
        roll = self.r(30)
        if roll < 5:
            return self.lit(T_STR)
        if roll < 9:
            parts = []
            for _ in range(1 + self.r(3)):
                parts.append(self.pick(["", "é", " ", "x=", "😀", "-", "\\n"]))
                t = self.gen_type(1)
                if t[0] == "fn":
                    t = T_INT
                parts.append("${%s}" % self.ex(t, d - 1))
            return '"%s"' % "".join(parts)
        if roll < 11:
            return '"${%s}${%s}"' % (self.ex(T_STR, d - 1), self.ex(T_STR, d - 1))
        if roll < 14:
            m = self.pick(["upper()", "lower()", "trim()"])
            return "%s.%s" % (self.ex(T_STR, d - 1), m)
        if roll < 15:
            return "%s.replace(%s, %s)" % (self.ex(T_STR, d - 1), self.ex(T_STR, 0), self.ex(T_STR, d - 1))
        if roll < 17:
            s = self.ex(T_STR, d - 1)
            if self.risky():
                return "%s.part(%s, %s)" % (s, self.ex(T_INT, d - 1), self.ex(T_INT, d - 1))
            return "%s.part(0, 0)" % s
        if roll < 18:
            m = self.pick(["lpad", "rpad"])
            w = str(self.r(12))
            if self.chance(0.5):
                return "%s.%s(%s)" % (self.ex(T_STR, d - 1), m, w)
            return "%s.%s(%s, %s)" % (self.ex(T_STR, d - 1), m, w, self.pick(['"0"', '"é"', '"ab"', '" "']))
        if roll < 19:
            return "%s.join(%s)" % (self.ex(("list", T_STR), d - 1), self.ex(T_STR, 0))
        if roll < 20:
            return "tostr(%s)" % self.ex(T_INT, d - 1)
        if roll < 21:
            if self.risky():
                return "%s.category()" % self.ex(T_STR, d - 1)
        if roll < 22:
            if self.chance(0.3):
                m = self.pick(["hex()", "base64()", "base64url()"])
                return "%s.%s" % (self.ex(self.pick([T_STR, ("list", T_BYTE)]), d - 1), m)
            if self.chance(0.4) and self.risky():
                return "bytestr(%s)" % self.ex(("list", T_BYTE), d - 1)
            return "fstr(%s)" % self.ex(T_FLOAT, d - 1)
        if roll < 23:
            return "%s.decimals(%d)" % (self.recv(T_FLOAT, d - 1), self.r(4))
        if roll < 24:
            return "%s.message" % self.some_error()
        if roll < 25:
            return "%s.pretty()" % self.ex(T_JSON, d - 1)
        if roll < 26:
            return "%s.kind()" % self.ex(T_JSON, d - 1)
        if roll < 27:
            c = self.call_of(T_STR, d)
            if c:
                return c
        if roll < 28:
            return self.index_of(T_STR, d)
        if roll < 29:
            f = self.obj_field_of(T_STR, d)
            if f:
                return f
        return "(%s ?? %s)" % (self.ex(("opt", T_STR), d - 1), self.ex(T_STR, 0, True))

    def ex_list(self, t, d):
        e = t[1]
        if d <= 0:
            return "[%s]" % ", ".join(self.ex(e, 0, True) for _ in range(self.r(3)))
        roll = self.r(20)
        if roll < 7:
            return "[%s]" % ", ".join(self.ex(e, d - 1, True) for _ in range(self.r(5)))
        if roll < 9 and plain_elem(e):
            return "%s.sort()" % self.ex(t, d - 1)
        if roll < 10:
            return "%s.reverse()" % self.ex(t, d - 1)
        if roll < 11 and keyable(e):
            m = self.pick(["unique()", "union(%s)", "intersect(%s)", "diff(%s)"])
            if "%s" in m:
                m = m % self.ex(t, d - 1)
            return "%s.%s" % (self.ex(t, d - 1), m)
        if roll < 13:
            s = self.ex(t, d - 1)
            if self.risky():
                return "%s.part(%s, %s)" % (s, self.ex(T_INT, d - 1), self.ex(T_INT, d - 1))
            return "%s.part(0, 0)" % s
        if roll < 14 and e == T_STR:
            m = self.pick(["chars()", "split(%s)" % self.pick(['","', '" "', '"é"', '""'])])
            return "%s.%s" % (self.ex(T_STR, d - 1), m)
        if roll < 15 and e in (T_INT, T_STR, T_FLOAT, T_BOOL):
            src = self.pick([T_INT, T_STR])
            p = self.name("q")
            self.scopes.append({})
            self.declare(p, src)
            saved, self.lambda_scope = self.lambda_scope, (self.lambda_scope if self.lambda_scope is not None else len(self.scopes) - 1)
            body = self.ex(e, d - 1)
            self.lambda_scope = saved
            self.scopes.pop()
            return "%s.map(fn(%s: %s): %s => %s)" % (self.ex(("list", src), d - 1), p, show(src), show(e), arrow(body))
        if roll < 16 and e in (T_INT, T_STR):
            p = self.name("q")
            self.scopes.append({})
            self.declare(p, e)
            saved, self.lambda_scope = self.lambda_scope, (self.lambda_scope if self.lambda_scope is not None else len(self.scopes) - 1)
            body = self.ex(T_BOOL, d - 1)
            self.lambda_scope = saved
            self.scopes.pop()
            typed = "%s: %s" % (p, show(e)) if self.chance(0.7) else p
            return "%s.filter(fn(%s): bool => %s)" % (self.ex(t, d - 1), typed, arrow(body))
        if roll < 17 and e in (T_INT, T_STR):
            a, b = self.name("q"), self.name("q")
            return "%s.sort(fn(%s: %s, %s: %s): bool => %s > %s)" % (
                self.ex(t, d - 1), a, show(e), b, show(e), a, b)
        if roll < 18:
            c = self.call_of(t, d)
            if c:
                return c
        if roll < 19 and e == T_BYTE:
            if self.risky() and self.chance(0.5):
                m = self.pick(["unhex()", "unbase64()", "unbase64url()"])
                return "%s.%s" % (self.pick(['"00ff7f"', '"0g"', '"aGk="', '"aGk"', '"_-8"', '"é"']
                                            + [self.ex(T_STR, d - 1)]), m)
            return "tobytes(%s)" % self.ex(T_STR, d - 1)
        return "[%s]" % ", ".join(self.ex(e, d - 1, True) for _ in range(self.r(4)))

    def ex_map(self, t, d):
        kt, vt = t[1], t[2]
        n = self.r(4) if d > 0 else self.r(2)
        if kt == T_BOOL:
            keys = self.rng.sample(["true", "false"], min(n, 2))
        elif kt == T_BYTE:
            keys = [str(k) for k in self.rng.sample(range(256), n)]
        elif kt == T_INT:
            keys = self.rng.sample(INT_EDGES[:12] + ["-5", "10", "11"], n)
        else:
            keys = self.rng.sample([t for t in TEXTS if "\\0" not in t], n)
        if d > 0 and self.chance(0.15):
            c = self.call_of(t, d)
            if c:
                return c
        return "{%s}" % ", ".join("%s: %s" % (k, self.ex(vt, d - 1, True)) for k in keys)

    def ex_set(self, t, d):
        kt = t[1]
        if d > 0 and self.chance(0.2):
            m = self.pick(["union", "intersect", "diff"])
            return "%s.%s(%s)" % (self.ex(t, d - 1), m, self.ex(t, d - 1))
        n = self.r(4)
        if kt == T_BOOL:
            keys = self.rng.sample(["true", "false"], min(n, 2))
        elif kt == T_BYTE:
            keys = [str(k) for k in self.rng.sample(range(256), n)]
        elif kt == T_INT:
            keys = self.rng.sample(INT_EDGES[:12], n)
        else:
            keys = self.rng.sample([t for t in TEXTS if "\\0" not in t], n)
        return "{%s}" % ", ".join(keys)

    def ex_opt(self, t, d):
        if self.chance(0.35):
            return "nil"
        return self.ex(t[1], d - 1, True)

    def ex_obj(self, t, d):
        o = self.objs[t[1]]
        c = self.call_of(t, d) if self.chance(0.2) else None
        if c:
            return c
        fields = []
        for f, ft, default in o["fields"]:
            if default is not None and self.chance(0.5):
                continue
            if ft[0] == "opt" and self.chance(0.3):
                continue
            fields.append("%s: %s" % (f, self.ex(ft, d - 1, True)))
        return "(%s{%s})" % (t[1], ", ".join(fields))

    def ex_json(self, d):
        roll = self.r(10)
        if d <= 0 or roll < 2:
            return self.pick(["null", "1", "-0.0", "\"é\"", "true", "[]", "{}", "2.5"])
        if roll < 5:
            items = []
            for k in self.rng.sample(["\"a\"", "\"b\"", "\"é\"", "\"list\"", "\"c\"", "\"\""], self.r(4)):
                items.append("%s: %s" % (k, self.json_value(d - 1)))
            return "{%s}" % ", ".join(items)
        if roll < 7:
            return "[%s]" % ", ".join(self.json_value(d - 1) for _ in range(self.r(4)))
        if roll < 8 and self.risky():
            return "tojson(%s)" % self.pick(JSON_TEXTS + [self.ex(T_STR, d - 1)])
        if roll < 9:
            t = self.pick(JSONABLE + [("obj", o) for o in sorted(self.objs) if self.objs[o]["jsonable"]])
            return "jsonof_%s(%s)" % (self.slug(t), self.ex(t, d - 1))
        if self.risky():
            return "%s[%s]" % (self.ex(T_JSON, d - 1), self.pick(["\"a\"", "0", "1", "\"é\""]))
        return self.json_value(d - 1)

    def json_value(self, d):
        roll = self.r(6)
        if roll == 0:
            return self.ex(T_JSON, d)
        return self.ex(self.pick([T_INT, T_STR, T_BOOL, T_FLOAT]), d)

    def ex_fn(self, t, d):
        params, res = t[1], t[2]
        roll = self.r(4)
        if roll == 0:
            fs = [n for n, (ps, r, raises) in sorted(self.funcs.items())
                  if tuple(ps) == tuple(params) and r == res and not raises]
            if fs:
                return self.pick(fs)
        names = [self.name("p") for _ in params]
        self.scopes.append({})
        for n, p in zip(names, params):
            self.declare(n, p)
        saved, self.lambda_scope = self.lambda_scope, (self.lambda_scope if self.lambda_scope is not None else len(self.scopes) - 1)
        saved_try, self.try_depth = self.try_depth, 0
        body = self.ex(res, min(d, 2))
        self.try_depth = saved_try
        self.lambda_scope = saved
        self.scopes.pop()
        ps = ", ".join("%s: %s" % (n, show(p)) for n, p in zip(names, params))
        return "fn(%s): %s => %s" % (ps, show(res), arrow(body))

    def unnarrowed(self, t, v):
        """v, passed through an identity function when it is a variable: a variable tested
        in a condition (nil, is) would be narrowed in what follows, where the same test on
        it is then refused."""
        if re.fullmatch(r"\w+", v):
            self.ident.add(t)
            return "as_%s(%s)" % (self.slug(t), v)
        return v

    def slug(self, t):
        out = show(t)
        for a, b in (("[", "L"), ("]", ""), ("{", "M"), ("}", ""), (": ", "_"), ("?", "O"),
                     (", ", "_"), ("(", "_"), (")", "")):
            out = out.replace(a, b)
        return out

    # ---- statements

    def block(self, n):
        for _ in range(n):
            self.stmt()

    def stmt(self):
        if len(self.lines) > self.line_cap:
            return
        deep = self.depth >= 4
        roll = self.r(100)
        if roll < 18:
            return self.s_decl()
        if roll < 26:
            return self.s_assign()
        if roll < 38:
            return self.s_print()
        if roll < 44:
            return self.s_mutate()
        if deep:
            return self.s_print()
        if roll < 52:
            return self.s_if()
        if roll < 58:
            return self.s_walk()
        if roll < 61:
            return self.s_while()
        if roll < 72:
            return self.s_try()
        if roll < 74:
            return self.s_match()
        if roll < 77:
            return self.s_narrow()
        if roll < 80:
            return self.s_tuple()
        if roll < 83 and self.loop_depth:
            return self.emit(self.pick(["skip", "stop"])) if self.chance(0.3) else self.s_if_exit()
        if roll < 86:
            return self.s_call()
        if roll < 89:
            return self.s_json()
        if roll < 91 and self.in_fn is False and not self.try_depth and not self.loop_depth:
            return self.s_wait()
        if roll < 93:
            return self.s_trait()
        if roll < 95:
            return self.s_optional_fn()
        if roll < 97 and self.risky():
            return self.s_throw()
        return self.s_print()

    def s_decl(self, t=None):
        t = t or self.gen_type()
        n = self.name("v")
        self.emit("%s: %s = %s" % (n, show(t), self.ex(t, 3, True)))
        self.declare(n, t)
        return n

    def s_assign(self):
        cands = [(n, t) for n, t in self.all_vars() if n in self.vars_of(t, assignable=True)]
        if not cands:
            return self.s_decl()
        n, t = self.pick(cands)
        self.emit("%s = %s" % (n, self.ex(t, 3, True)))

    def s_print(self):
        if self.chance(0.12):
            # Standard error, and output without a line feed, agree between the roads too.
            where = self.pick(["stderr", "stdout"])
            return self.emit('%s.write("${%s}%s")' % (where, self.ex(self.gen_type(1)), self.pick(["", "\\n"])))
        if self.chance(0.5):
            vs = self.all_vars()
            if vs:
                n, t = self.pick(vs)
                if self.chance(0.5):
                    return self.emit("print(%s)" % n)
                return self.emit('print("%s=${%s}")' % (n, n))
        t = self.gen_type()
        self.emit("print(%s)" % self.ex(t))

    def s_mutate(self):
        vs = [(n, t) for n, t in self.all_vars()
              if t[0] in ("list", "map", "set", "obj", "json") and n not in self.frozen
              and (self.lambda_scope is None)]
        if not vs:
            return self.s_decl()
        n, t = self.pick(vs)
        k = t[0]
        if k == "list":
            roll = self.r(4)
            if roll < 2 or not self.risky():
                self.emit("%s[] = %s" % (n, self.ex(t[1], 3, True)))
            elif roll == 2:
                self.emit("%s[%s] = %s" % (n, self.ex(T_INT, 1), self.ex(t[1], 3, True)))
            else:
                self.emit("remove(%s, %s)" % (n, self.ex(T_INT, 1)))
        elif k == "map":
            if self.chance(0.7) or not self.risky():
                self.emit("%s[%s] = %s" % (n, self.ex(t[1], 1, True), self.ex(t[2], 3, True)))
            else:
                self.emit("remove(%s, %s)" % (n, self.ex(t[1], 1)))
        elif k == "set":
            if self.chance(0.7) or not self.risky():
                self.emit("%s[] = %s" % (n, self.ex(t[1], 1, True)))
            else:
                self.emit("remove(%s, %s)" % (n, self.ex(t[1], 1)))
        elif k == "obj":
            o = self.objs[t[1]]
            if o["methods"] and self.chance(0.5):
                m = self.pick(sorted(o["methods"]))
                ps, res, raises = o["methods"][m]
                if raises and not self.risky():
                    return self.s_print()
                call = "%s.%s(%s)" % (n, m, ", ".join(self.ex(p, 1) for p in ps))
                return self.emit(call if res is None else "print(%s)" % call)
            f, ft, _ = self.pick(o["fields"])
            self.emit("%s.%s = %s" % (n, f, self.ex(ft, 3, True)))
        else:
            roll = self.r(3)
            if roll == 0:
                self.emit("%s = %s" % (n, self.ex(T_JSON, 3, True)))
            elif roll == 1 and self.risky():
                self.emit("%s[%s] = %s" % (n, self.pick(['"a"', '"z"', "0"]), self.json_value(1)))
            else:
                self.emit("print(has(%s, %s))" % (n, self.pick(['"a"', '"b"', '"é"'])))

    def cond(self):
        return self.ex(T_BOOL, 2)

    def s_if(self):
        self.open("if %s" % self.cond())
        self.block(1 + self.r(3))
        while self.chance(0.3):
            self.scopes.pop()
            self.depth -= 1
            self.emit("} else if %s {" % self.cond())
            self.depth += 1
            self.scopes.append({})
            self.block(1 + self.r(2))
        if self.chance(0.4):
            self.scopes.pop()
            self.depth -= 1
            self.emit("} else {")
            self.depth += 1
            self.scopes.append({})
            self.block(1 + self.r(2))
        self.close()

    def s_if_exit(self):
        self.open("if %s" % self.cond())
        self.emit(self.pick(["skip", "stop"]))
        self.close()

    def loop_body(self, n):
        self.loop_depth += 1
        self.block(n)
        self.loop_depth -= 1

    def s_walk(self):
        roll = self.r(6)
        if roll == 0:
            i = self.name("i")
            a, b = self.r(5) - 2, self.r(8)
            rng = "(%d..%d)" % (a, b)
            roll = self.r(8)
            if roll == 0:
                rng = "(%d..%d).down()" % (b, a)
            elif roll == 1:
                rng = "(%d..%d).step(%d)" % (a, b + self.r(20), 1 + self.r(4))
            elif roll == 2:
                rng = "(%d..%d).step(%d).down()" % (b + 9, a, 1 + self.r(4))
            elif roll == 3:
                rng = self.pick(["(9223372036854775805..9223372036854775807)",
                                 "(-9223372036854775807 - 1..-9223372036854775806)",
                                 "(0..9223372036854775807).step(4611686018427387904)",
                                 "(-9223372036854775806..-9223372036854775807 - 1).down()"])
            elif roll == 4 and self.risky():
                # A step the compiler can't see: 0 raises when the walk begins.
                rng = "(0..3).step(tonum(%s) %% 2)" % self.ex(T_BYTE, 1)
            self.open("%s.walk(%s)" % (rng, i))
            self.declare(i, T_INT, True)
            self.loop_body(1 + self.r(3))
            return self.close()
        if roll <= 2:
            lt = ("list", self.gen_type(1))
            vs = [v for v in self.vars_of(lt) if v not in self.frozen]
            src = self.pick(vs) if vs else self.ex(lt, 1)
            x = self.name("x")
            if self.chance(0.5):
                i = self.name("i")
                self.open("%s.walk(%s, %s)" % (src, i, x))
                self.declare(i, T_INT, True)
            else:
                self.open("%s.walk(%s)" % (src, x))
            self.declare(x, lt[1], True)
        elif roll == 3:
            mt = ("map", self.gen_type(0, key=True), self.gen_type(1))
            vs = self.vars_of(mt)
            src = self.pick(vs) if vs else self.ex(mt, 1)
            k, v = self.name("k"), self.name("x")
            self.open("%s.walk(%s, %s)" % (src, k, v))
            self.declare(k, mt[1], True)
            self.declare(v, mt[2], True)
        elif roll == 4:
            st = ("set", self.gen_type(0, key=True))
            vs = self.vars_of(st)
            src = self.pick(vs) if vs else self.ex(st, 1)
            x = self.name("x")
            self.open("%s.walk(%s)" % (src, x))
            self.declare(x, st[1], True)
        else:
            vs = self.vars_of(T_JSON)
            src = self.pick(vs) if vs else self.ex(T_JSON, 1)
            k, v = self.name("k"), self.name("x")
            self.open("%s.walk(%s, %s)" % (src, k, v))
            self.declare(k, T_STR, True)
            self.declare(v, T_JSON, True)
        was = src in self.frozen
        self.frozen.add(src)
        self.loop_body(1 + self.r(3))
        if not was:
            self.frozen.discard(src)
        self.close()

    def s_while(self):
        c = self.name("c")
        self.emit("%s: int = 0" % c)
        self.declare(c, T_INT)
        self.frozen.add(c)
        if self.chance(0.5):
            self.open("while %s < %d" % (c, 1 + self.r(5)))
            self.emit("%s = %s + 1" % (c, c))
        else:
            self.open("while true")
            self.emit("%s = %s + 1" % (c, c))
            self.open("if %s > %d" % (c, self.r(5)))
            self.emit("stop")
            self.close()
        self.loop_body(1 + self.r(3))
        self.close()

    def s_try(self):
        e = self.name("err")
        self.emit("%s: error = nil" % e)
        self.declare(e, T_ERROR)
        self.frozen.add(e)
        self.open("try %s" % e)
        self.try_depth += 1
        # Live values of every kind while the error unwinds.
        for _ in range(self.r(3)):
            self.s_decl(self.pick([("list", T_STR), ("map", T_STR, ("list", T_INT)), T_STR, T_JSON]
                                  + [("obj", o) for o in sorted(self.objs)]))
        self.block(1 + self.r(4))
        if self.chance(0.3):
            self.s_throw()
        self.try_depth -= 1
        self.close()
        self.frozen.discard(e)
        roll = self.r(4)
        if roll == 0:
            self.emit("print(%s)" % e)
        elif roll == 1:
            self.open("if %s != nil" % e)
            self.emit('print("caught ${%s.code}: ${%s.message}")' % (e, e))
            if self.risky() and self.chance(0.5):
                self.emit("throw %s" % e)
            self.close()
        elif roll == 2:
            self.emit("print(%s == nil)" % e)
        else:
            self.emit('print("${%s}")' % e)

    def s_throw(self):
        code = 100 + self.r(900)
        self.open("if %s" % self.cond())
        self.emit("throw error(%d, %s)" % (code, self.ex(T_STR, 2)))
        self.close()

    def s_match(self):
        if self.chance(0.6):
            self.open("match %s" % self.ex(T_INT, 2))
            used = set()
            for _ in range(1 + self.r(3)):
                roll = self.r(3)
                if roll == 0:
                    a = self.r(20) - 5
                    b = a + self.r(6)
                    if used & set(range(a, b + 1)):
                        continue
                    used.update(range(a, b + 1))
                    pat = "(%d..%d)" % (a, b)
                else:
                    vals = sorted(set(self.r(12) - 3 for _ in range(1 + self.r(3))) - used)
                    if not vals:
                        continue
                    used.update(vals)
                    pat = ", ".join(str(v) for v in vals)
                self.emit(pat + " {")
                self.depth += 1
                self.scopes.append({})
                self.block(1 + self.r(2))
                self.close()
        else:
            self.open("match %s" % self.ex(T_STR, 2))
            vals = self.rng.sample([t for t in TEXTS if "\\0" not in t], 1 + self.r(4))
            for i in range(0, len(vals), 2):
                self.emit(", ".join(vals[i:i + 2]) + " {")
                self.depth += 1
                self.scopes.append({})
                self.block(1 + self.r(2))
                self.close()
        if self.chance(0.6):
            self.emit("else {")
            self.depth += 1
            self.scopes.append({})
            self.block(1 + self.r(2))
            self.close()
        self.close()

    def s_narrow(self):
        inner = self.pick([T_INT, T_STR, T_FLOAT] + [("obj", o) for o in sorted(self.objs)])
        t = ("opt", inner)
        vs = self.vars_of(t)
        if not vs:
            n = self.s_decl(t)
        else:
            n = self.pick(vs)
        self.open("if %s != nil" % n)
        m = self.name("w")
        self.emit("%s: %s = %s" % (m, show(inner), n))
        self.declare(m, inner)
        # Here n is known not to be nil: it is no optional value in this block.
        was = n in self.hidden
        self.hidden.add(n)
        self.block(1 + self.r(2))
        if not was:
            self.hidden.discard(n)
        self.close()
        if self.chance(0.3):
            self.open("if %s == nil" % n)
            self.emit('print("nil ${%s}")' % n)
            self.close()

    def s_tuple(self):
        fs = [n for n, (ps, res, raises) in sorted(self.funcs.items())
              if res and res[0] == "tuple" and (not raises or self.risky())]
        if not fs or self.lambda_scope is not None:
            return self.s_print()
        f = self.pick(fs)
        ps, res, _ = self.funcs[f]
        args = ", ".join(self.ex(p, 1, True) for p in ps)
        names = []
        targets = []
        for t in res[1]:
            if self.chance(0.2):
                targets.append("_")
            else:
                n = self.name("t")
                names.append((n, t))
                targets.append("%s: %s" % (n, show(t)))
        if not names:
            n = self.name("t")
            names.append((n, res[1][0]))
            targets[0] = "%s: %s" % (n, show(res[1][0]))
        self.emit("%s = %s(%s)" % (", ".join(targets), f, args))
        for n, t in names:
            self.declare(n, t)
        self.emit("print(%s)" % names[0][0])

    def s_call(self):
        fs = [n for n, (ps, res, raises) in sorted(self.funcs.items())
              if (not raises or self.risky()) and (res is None or res[0] != "tuple")]
        if not fs or self.lambda_scope is not None:
            return self.s_print()
        f = self.pick(fs)
        ps, res, _ = self.funcs[f]
        call = "%s(%s)" % (f, ", ".join(self.ex(p, 2, True) for p in ps))
        self.emit(call if res is None else "print(%s)" % call)

    def s_json(self):
        roll = self.r(5)
        if roll == 0:
            n = self.s_decl(T_JSON)
            self.emit("print(%s)" % n)
        elif roll == 1 and self.risky():
            os = [o for o in sorted(self.objs) if self.objs[o]["jsonable"]]
            if os:
                o = self.pick(os)
                n = self.name("back")
                self.emit("%s: %s = %s(%s)" % (n, o, "objof_" + o, self.ex(T_JSON, 2)))
                self.declare(n, ("obj", o))
                self.emit("print(%s)" % n)
        elif roll == 2 and self.risky():
            t = self.pick(JSONABLE)
            self.emit("print(from_%s(%s))" % (self.slug(t), self.ex(T_JSON, 2)))
        elif roll == 3:
            self.emit("print(%s.pretty())" % self.ex(T_JSON, 2))
        else:
            self.emit('print("${%s}")' % self.ex(T_JSON, 2))

    def s_wait(self):
        if not self.tasks:
            return self.s_print()
        f, pt = self.pick(self.tasks)
        n = self.name("rs")
        xs = self.ex(("list", pt), 1)
        if self.chance(0.3) and "wait-limit" not in self.known:
            self.emit("%s: [int] = wait(%s, %s, %d)" % (n, xs, f, 1 + self.r(3)))
        elif self.chance(0.2):
            self.emit("spawn(%s)" % self.spawnable)
            self.emit("wait()")
            return
        else:
            self.emit("%s: [int] = wait(%s, %s)" % (n, xs, f))
        self.declare(n, ("list", T_INT))
        self.emit("print(%s)" % n)

    def s_optional_fn(self):
        """An optional function value, narrowed and called."""
        t = self.pick([(T_INT,), (T_STR,), (T_INT, T_STR)])
        res = self.pick([T_INT, T_STR])
        ft = ("fn", t, res)
        o = self.name("of")
        if self.chance(0.25):
            value = "nil"
        elif "untyped-lambda-to-optional" not in self.known and self.chance(0.5):
            names = [self.name("p") for _ in t]
            self.scopes.append({})
            for n, p in zip(names, t):
                self.declare(n, p)
            saved, self.lambda_scope = self.lambda_scope, len(self.scopes) - 1
            body = self.ex(res, 1, True)
            self.lambda_scope = saved
            self.scopes.pop()
            value = "fn(%s) => %s" % (", ".join(names), arrow(body))
        else:
            value = self.ex_fn(ft, 2)
        self.emit("%s: ?%s = %s" % (o, show(ft), value))
        self.declare(o, ("opt", ft), True)
        self.open("if %s != nil" % o)
        args = ", ".join(self.ex(p, 1, True) for p in t)
        if "narrowed-fn-call" not in self.known and self.chance(0.6):
            use = self.pick(["print(%s(%s))", "print([%s(%s)])", 'print("${%s(%s)}")'])
            self.emit(use % (o, args))
        else:
            r = self.name("r")
            self.emit("%s: %s = %s(%s)" % (r, show(res), o, args))
            self.emit("print(%s)" % r)
        self.close()

    def s_trait(self):
        traits = [tr for tr in sorted(self.traits) if any(tr in v["traits"] for v in self.objs.values())]
        if not traits:
            return self.s_print()
        tr = self.pick(traits)
        n = self.name("s")
        self.emit("%s: %s = %s" % (n, tr, self.ex(("trait", tr), 2, True)))
        self.declare(n, ("trait", tr))
        m = self.pick(sorted(self.traits[tr]))
        ps, res = self.traits[tr][m]
        call = "%s.%s(%s)" % (n, m, ", ".join(self.ex(p, 1) for p in ps))
        self.emit("print(%s)" % call if res else call)
        impl = [o for o, v in sorted(self.objs.items()) if tr in v["traits"]]
        o = self.pick(impl)
        self.open("if %s is %s" % (n, o))
        f, ft, _ = self.pick(self.objs[o]["fields"])
        self.emit("print(%s.%s)" % (n, f))
        self.close()

    # ---- declarations

    def d_traits_objs(self):
        for _ in range(self.r(3)):
            tr = self.name("Tr")
            methods = {}
            for _ in range(1 + self.r(2)):
                methods[self.name("tm")] = ((T_INT,) if self.chance(0.5) else (), self.pick([T_INT, T_STR]))
            self.emit("trait %s {" % tr)
            for m, (ps, res) in methods.items():
                self.emit("    fn %s(%s): %s" % (m, ", ".join("a%d: %s" % (i, show(p)) for i, p in enumerate(ps)), show(res)))
            if self.chance(0.5):
                # A method with a body of its own, which calls one the objs give.
                d = self.name("td")
                first = next(iter(methods))
                args = "7" if methods[first][0] else ""
                self.emit('    fn %s(): str => "%s:${self.%s(%s)}"' % (d, tr, first, args))
                self.defaults[d] = tr
                methods[d] = ((), T_STR)
            self.traits[tr] = methods
            self.emit("}")
        for _ in range(1 + self.r(3)):
            o = self.name("O")
            traits = [tr for tr in sorted(self.traits) if self.chance(0.6)]
            fields = []
            jsonable = True
            for _ in range(1 + self.r(4)):
                ft = self.pick([T_INT, T_STR, T_FLOAT, T_BOOL, ("list", T_INT), ("opt", T_INT),
                                ("map", T_STR, T_INT), ("list", T_STR)]
                               + [("obj", p) for p in sorted(self.objs)])
                fields.append((self.name("f"), ft, None))
            # A default for some fields, written plainly.
            fields = [(f, ft, self.lit(ft) if scalar(ft) and self.chance(0.3) else None) for f, ft, _ in fields]
            self.emit("obj %s%s {" % (o, (": " + ", ".join(traits)) if traits else ""))
            self.depth += 1
            for f, ft, default in fields:
                self.emit("%s: %s%s" % (f, show(ft), " = " + default if default else ""))
            self.objs[o] = {"fields": fields, "methods": {}, "traits": traits, "jsonable": jsonable}
            # Methods see self and their parameters.
            methods = {}
            for tr in traits:
                for m, (ps, res) in self.traits[tr].items():
                    if m not in self.defaults or self.chance(0.4):
                        methods[m] = (ps, res)
            for _ in range(self.r(3)):
                methods[self.name("m")] = (tuple(self.pick([T_INT, T_STR]) for _ in range(self.r(2))),
                                           self.pick([T_INT, T_STR, None]))
            for m, (ps, res) in methods.items():
                self.method(o, m, ps, res)
                self.objs[o]["methods"][m] = (ps, res, False)
            self.depth -= 1
            self.emit("}")

    def method(self, o, m, ps, res):
        names = ["a%d" % i for i in range(len(ps))]
        sig = "fn %s(%s)%s" % (m, ", ".join("%s: %s" % (n, show(p)) for n, p in zip(names, ps)),
                               ": " + show(res) if res else "")
        saved = self.scopes
        self.scopes = [{}]
        for n, p in zip(names, ps):
            self.declare(n, p)
        fields = self.objs[o]["fields"]
        ints = ["self.%s" % f for f, ft, _ in fields if ft == T_INT]
        strs = ["self.%s" % f for f, ft, _ in fields if ft == T_STR]
        if res is None:
            self.emit(sig + " {")
            self.depth += 1
            if ints:
                f = self.pick(ints)
                self.emit("%s = %s" % (f, self.pick(["%s + 1" % f, "%s * 3" % f, "(%s << 1)" % f])))
            else:
                self.emit("print(%s)" % self.pick(["self", '"%s.%s"' % (o, m)]))
            self.depth -= 1
            self.emit("}")
        elif res == T_INT:
            extra = self.pick(ints) if ints else self.lit(T_INT)
            arg = names[0] if ps and ps[0] == T_INT else "len(%s)" % names[0] if ps else "1"
            self.emit("%s => (%s + %s)" % (sig, extra, arg))
        else:
            s = self.pick(strs) if strs else self.pick(TEXTS)
            self.emit('%s => "%s:${%s}${%s}"' % (sig, o, s, names[0] if ps else '"-"'))
        self.scopes = saved

    def d_helpers(self):
        """The conversions, each a function of its own; only those the program uses are kept."""
        conv = [("tobyte", "n: int", "byte"), ("tonum", "n: byte", "int"),
                ("tofloat", "n: int", "float"), ("toint_float", "n: float", "int"),
                ("toint_str", "n: str", "int"), ("tofloat_str", "n: str", "float"),
                ("tostr", "n: int", "str"), ("fstr", "n: float", "str"),
                ("tobytes", "n: str", "[byte]"), ("tojson", "n: str", "json"),
                ("bytestr", "n: [byte]", "str")]
        for t in JSONABLE + \
                [("obj", o) for o in sorted(self.objs) if self.objs[o]["jsonable"]]:
            s = self.slug(t)
            conv.append(("jsonof_" + s, "n: " + show(t), "json"))
            conv.append(("objof_" + t[1] if t[0] == "obj" else "from_" + s, "n: json", show(t)))
        self.helpers = {}
        for f, param, res in conv:
            mask = " & 255" if f == "tobyte" else ""
            self.helpers[f] = ["fn %s(%s): %s {" % (f, param, res),
                               "    x: %s = convert(n%s)" % (res, mask), "    return x", "}"]

    def d_function(self):
        f = self.name("fn")
        ps = tuple(self.gen_type(1) for _ in range(self.r(4)))
        roll = self.r(10)
        if roll < 2:
            res = ("tuple", (self.gen_type(1), self.gen_type(1)) + ((self.gen_type(1),) if self.chance(0.3) else ()))
        elif roll < 3:
            res = None
        else:
            res = self.gen_type(1)
        raises = self.chance(0.25)
        names = [self.name("a") for _ in ps]
        sig = "fn %s(%s)" % (f, ", ".join("%s: %s" % (n, show(p)) for n, p in zip(names, ps)))
        if res:
            sig += ": " + (("(%s)" % ", ".join(show(t) for t in res[1])) if res[0] == "tuple" else show(res))
        self.emit(sig + " {")
        self.depth += 1
        self.scopes = [{}]
        for n, p in zip(names, ps):
            self.declare(n, p)
        self.in_fn = True
        if self.chance(0.4):
            self.emit("defer print(%s)" % self.pick(['"done %s"' % f, "\"${%s}\"" % names[0] if names else '"d"']))
        if raises:
            self.try_depth += 1
        self.block(1 + self.r(5))
        if raises:
            self.s_throw()
            self.try_depth -= 1
        if self.chance(0.3):
            self.emit("defer print(%s)" % self.ex(T_STR, 1))
        if raises and "raising-defer" not in self.known and self.chance(0.5):
            # A defer that raises on the way out, after another one has run.
            self.emit("defer print([%s][%d])" % (self.ex(T_INT, 1), 1 + self.r(3)))
            v = self.s_decl(self.pick([("list", T_STR), ("map", T_STR, T_INT), T_STR]))
            self.emit("defer print(%s)" % v)
        if res:
            self.try_depth += raises
            if res[0] == "tuple":
                self.emit("return %s" % ", ".join(self.ex(t, 2, True) for t in res[1]))
            else:
                self.emit("return %s" % self.ex(res, 2, True))
            self.try_depth -= raises
        self.depth -= 1
        self.emit("}")
        self.in_fn = False
        self.scopes = [{}]
        self.funcs[f] = (ps, res, raises)

    def d_recursive(self):
        f = self.name("rec")
        t = self.pick([T_INT, T_STR, ("list", T_INT)])
        self.emit("fn %s(n: int, acc: %s): %s {" % (f, show(t), show(t)))
        self.emit("    if n <= 0 {")
        self.emit("        return acc")
        self.emit("    }")
        if t == T_INT:
            self.emit("    return %s(n - 1, (acc * 31 + n) %% 1000003)" % f)
        elif t == T_STR:
            self.emit('    return %s(n - 1, "${n %% 10}${acc}")' % f)
        else:
            self.emit("    acc[] = n * n")
            self.emit("    return %s(n - 1, acc)" % f)
        self.emit("}")
        # Called only with a small count: a depth the generator picks, never the limit's.
        self.recs.append((f, t))

    def d_tasks(self):
        self.tasks = []
        f = self.name("task")
        self.emit("fn %s(n: int): int {" % f)
        self.emit("    s: int = 0")
        self.emit("    (0..(n & 7)).walk(i) {")
        self.emit("        s = s + i * n")
        self.emit("    }")
        if self.chance(0.5):
            self.emit('    print("task ${n}")')
        self.emit("    return s")
        self.emit("}")
        self.tasks.append((f, T_INT))
        g = self.name("task")
        self.emit("fn %s(w: str): int {" % g)
        self.emit("    return len(w.upper())")
        self.emit("}")
        self.tasks.append((g, T_STR))
        self.spawnable = self.name("bg")
        self.emit("fn %s() {" % self.spawnable)
        self.emit('    print("background")')
        self.emit("}")

    def program(self):
        self.max_lines = 60 + self.r(190)
        self.recs = []
        self.d_traits_objs()
        self.d_helpers()
        for _ in range(self.r(3)):
            n = self.name("LK")
            t = self.pick([T_INT, T_FLOAT, T_STR])
            if t == T_STR:
                value = self.lit(t)
            else:
                value = "((%s %s %s) %s %s)" % (self.lit(t), self.pick("+-*"), self.lit(t),
                                                self.pick("+-*"), self.lit(t))
            self.emit("lock %s: %s = %s" % (n, show(t), value))
            self.locks[n] = t
        self.d_tasks()
        for _ in range(self.r(2) + 1):
            self.d_recursive()
        for _ in range(2 + self.r(5)):
            self.line_cap = len(self.lines) + self.max_lines // 8
            self.d_function()
        self.line_cap = len(self.lines) + self.max_lines // 2
        self.scopes = [{}]
        top = len(self.lines)
        while len(self.lines) - top < self.max_lines // 2:
            roll = self.r(10)
            if roll == 0 and self.recs and self.chance(0.3):
                f, t = self.pick(self.recs)
                if "too-deep" not in self.known and self.chance(0.3):
                    # Past the limit of nested calls: error 10, caught.
                    e = self.name("deep")
                    self.emit("%s: error = nil" % e)
                    self.open("try %s" % e)
                    self.emit("print(%s(%d, %s))" % (f, 100000 + self.r(1000000), self.ex(t, 1, True)))
                    self.close()
                    self.emit("print(%s)" % e)
                else:
                    self.emit("print(%s(%d, %s))" % (f, self.r(30), self.ex(t, 1, True)))
            else:
                self.stmt()
        # Every value the top level still holds, as it stands at the end.
        for n, t in sorted(self.scopes[0].items()):
            self.emit('print("%s: ${%s}")' % (n, n) if self.chance(0.5) else "print(%s)" % n)
        if self.chance(0.3):
            self.uncaught()
        for t in sorted(self.ident):
            sl = self.slug(t)
            self.helpers["as_" + sl] = ["fn as_%s(n: %s): %s {" % (sl, show(t), show(t)), "    return n", "}"]
        text = "\n".join(self.lines) + "\n"
        for f, body in self.helpers.items():
            if re.search(r"\b%s\(" % f, text):
                self.lines.extend(body)
        return "\n".join(self.lines) + "\n"

    def uncaught(self):
        """An error that nothing catches, at a random line of the top level's code."""
        self.scopes = [{}]
        roll = self.r(6)
        if roll == 0:
            line = "throw error(%d, %s)" % (100 + self.r(900), self.ex(T_STR, 1))
        elif roll == 1:
            line = "print(%s[%d])" % (self.ex(("list", T_INT), 1), 5 + self.r(5))
        elif roll == 2:
            kt = (self.pick(KEYS),)
            key = {"str": '"missing"', "int": "-7", "byte": "3", "bool": "true"}[kt[0]]
            line = "print(%s[%s])" % (self.ex(("map", kt, self.gen_type(1)), 0), key)
        elif roll == 3:
            zero = self.name("z")
            line = "%s: int = 0\nprint(%s / %s)" % (zero, self.ex(T_INT, 1), zero)
        elif roll == 4:
            line = "print(toint_str(%s))" % self.pick(['"12abc"', '"é"', '""'])
        else:
            line = "print(tojson(%s))" % self.pick(JSON_TEXTS[7:10])
        # Top-level statements begin after the declarations; put it among them.
        starts = [i for i, l in enumerate(self.lines) if l and not l.startswith(" ") and not l.startswith("}")
                  and not l.startswith(("fn ", "obj ", "trait ", "lock "))]
        at = self.pick(starts) if starts else len(self.lines)
        self.lines[at:at] = line.split("\n")


def program(seed, faults=()):
    return Gen(seed, faults).program()


if __name__ == "__main__":
    import sys
    print(program(int(sys.argv[1]) if len(sys.argv) > 1 else 1), end="")
