"""Generated protobuf code against the real thing: messages that Mivo encodes parse with
Python's protobuf and protoc --decode into the values that Python builds; what Python and
protoc --encode write decodes in Mivo and comes back unchanged; the descriptors of
proto_files load into a DescriptorPool and read Mivo's bytes. Runs in mivo run and, with
--build, in a built program too, which must print the same.

Usage: proto_outside.py MIVO [--build]   (with the system's Python, which has protobuf)"""
import os
import shutil
import subprocess
import sys
import tempfile

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, text_format
from google.protobuf import struct_pb2, timestamp_pb2

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outside import check, finish  # noqa: E402

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "proto")
U64 = (1 << 64) - 1


def varint(n):
    n &= U64
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def sub(field, data):
    return varint(field << 3 | 2) + varint(len(data)) + data


def ts(seconds, nanos=0):
    return timestamp_pb2.Timestamp(seconds=seconds, nanos=nanos)


def expected(pb):
    """The five messages that main.mivo builds, and the empty one, as Python builds them."""
    All, Inner = pb.All, pb.Inner
    units = __import__("common.units_pb2").units_pb2
    out = []
    out.append(All(f_double=1.5, f_float=-2.25, f_int32=-1, f_int64=-(1 << 63), f_uint32=(1 << 32) - 1,
                   f_uint64=U64, f_sint32=-1, f_sint64=-123456789012, f_fixed32=(1 << 32) - 1,
                   f_fixed64=U64, f_sfixed32=-(1 << 31), f_sfixed64=-5, f_bool=True,
                   f_string="héllo ✓", f_bytes=b"\x00\xff\n", color=pb.COLOR_NEG))
    out.append(All(r_double=[0.0, -1.5, 1e300], r_float=[0.5], r_int32=[-1, 0, 2147483647],
                   r_int64=[-(1 << 63), (1 << 63) - 1], r_uint32=[(1 << 32) - 1, 0],
                   r_uint64=[U64, 1], r_sint32=[-(1 << 31), 5], r_sint64=[-1],
                   r_fixed32=[1, (1 << 32) - 1], r_fixed64=[U64, 7], r_sfixed32=[-1],
                   r_sfixed64=[-(1 << 63)], r_bool=[True, False], r_string=["", "a"],
                   r_bytes=[b"", b"\x01"], r_color=[pb.COLOR_GREEN, pb.COLOR_NEG], u_int32=[1, -1],
                   u_sint64=[-3]))
    m = All()
    m.m_str["a"] = 1
    m.m_str[""] = -1
    m.m_msg[1].CopyFrom(Inner(name="x", nums=[1]))
    m.m_msg[-2].CopyFrom(Inner())
    m.m_bool[True] = "t"
    m.m_bool[False] = ""
    m.m_enum[-1] = pb.COLOR_GREEN
    m.m_bytes[U64] = b"\x09"
    m.m_ts["e"].CopyFrom(ts(0))
    m.m_ts["t"].CopyFrom(ts(1700000000, 123000000))
    m.m_fixed[(1 << 32) - 1] = 2.5
    u = units.Unit(name="m", scale=-3)
    u.parts["mm"].CopyFrom(units.Unit(name="mm"))
    m.m_unit["u"].CopyFrom(u)
    out.append(m)
    inner = Inner(name="n", nums=[3, 4], deep=Inner.Deep(x=7))
    inner.before["b"] = 2
    inner.after["k"].x = 3
    out.append(All(o_inner=Inner(name="in"), opt_int=0, opt_str="", inner=inner,
                   inners=[Inner(name="a"), Inner()], unit=units.Unit(name="kg", scale=3),
                   units=[units.Unit(name="g")], deep=Inner.Deep(x=-1)))
    w = All(ts=ts(1700000000, 123000000), r_ts=[ts(0), ts(-2, 500000000)])
    w.dur.seconds, w.dur.nanos = 5, 7
    w.st.update({"a": 1, "b": [True, None, "s"], "c": {"d": 2.5}})
    w.val.number_value = 3
    w.lv.extend([1, "x", 0.5])
    w.empty.SetInParent()
    w.any.type_url = "type.googleapis.com/google.protobuf.Int32Value"
    w.any.value = b"\x08\x05"
    w.mask.paths.append("a.b")
    w.w_double.SetInParent()
    w.w_float.value = 1.5
    w.w_int64.value = -1
    w.w_uint64.value = U64
    w.w_int32.SetInParent()
    w.w_uint32.value = (1 << 32) - 1
    w.w_bool.SetInParent()
    w.w_string.SetInParent()
    w.w_bytes.SetInParent()
    w.m_val["k"].null_value = struct_pb2.NULL_VALUE
    out.append(w)
    out.append(All())
    return out


def nodes(depth):
    data = varint(2 << 3) + varint(1)
    for _ in range(depth - 1):
        data = sub(1, data)
    return data


def values(depth):
    """A Value field holding lists nested depth Values deep."""
    data = varint(1 << 3) + varint(0)  # the innermost Value: null
    for _ in range(depth - 1):
        data = sub(6, sub(1, data))
    return sub(74, data)


def run(mivo, work, build):
    env = dict(os.environ, TZ="UTC")
    ran = subprocess.run([mivo, "run", "main.mivo"], cwd=work, capture_output=True, text=True, env=env,
                         timeout=120)
    check(ran.returncode == 0, "mivo run: status %d: %s" % (ran.returncode, ran.stderr))
    for flags in ([], ["-memcheck"], ["novstack"]) if build else ():
        genv = dict(os.environ, MIVO_NOVSTACK="1") if flags == ["novstack"] else os.environ
        subprocess.run([mivo, "build", *[f for f in flags if f.startswith("-")], "-o", "main", "main.mivo"],
                       cwd=work, check=True, timeout=300, env=genv)
        built = subprocess.run([os.path.join(work, "main")], cwd=work, capture_output=True, text=True,
                               env=env, timeout=120)
        check(built.returncode == 0, "built %s: status %d: %s" % (flags, built.returncode, built.stderr))
        check(built.stdout == ran.stdout, "the built program %s prints what mivo run prints" % flags)
    return ran.stdout.split("\n")


def confined(mivo):
    """An import that leaves the folder is refused before anything is read or written."""
    work = tempfile.mkdtemp(prefix="proto_confined_")
    try:
        inner = os.path.join(work, "in")
        os.mkdir(inner)
        with open(os.path.join(work, "outside.proto"), "w") as f:
            f.write('syntax = "proto3";\nmessage Secret {}\n')
        with open(os.path.join(inner, "api.proto"), "w") as f:
            f.write('syntax = "proto3";\nimport "../outside.proto";\n')
        got = subprocess.run([mivo, "proto", "in/api.proto"], cwd=work, capture_output=True, text=True)
        check(got.returncode == 1, "a path out of the folder fails")
        check(got.stderr == 'mivo: api.proto: import "../outside.proto": an import is a path inside the '
                            'folder of the first file (no leading /, backslash, NUL, or empty, . or .. part)\n',
              "the refusal: %r" % got.stderr)
        check(sorted(os.listdir(work)) == ["in", "outside.proto"] and os.listdir(inner) == ["api.proto"],
              "nothing is written")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def compiles(mivo):
    """Generated files in subfolders and imports whose names clash or aren't names compile: a
    file importing every well-known type, and imports named money twice, json, 9lives, x and b
    (the last two are names inside generated code)."""
    work = tempfile.mkdtemp(prefix="proto_compiles_")
    wkt = ["any", "api", "duration", "empty", "field_mask", "source_context", "struct", "timestamp",
           "type", "wrappers"]
    files = {
        "all.proto": 'syntax = "proto3";\n' + "".join('import "google/protobuf/%s.proto";\n' % w for w in wkt) +
                     'import "common/x.proto";\n' +
                     "message Uses { google.protobuf.Api api = 1; google.protobuf.Timestamp at = 2; }\n",
        "common/x.proto": 'syntax = "proto3";\nimport "common/money.proto";\nimport "other/money.proto";\n'
                          'import "json.proto";\nimport "9lives.proto";\nimport "common/money.proto";\nimport "b.proto";\n'
                          "message X { M a = 1; N b = 2; J c = 3; L d = 4; B e = 5; }\n",
        "common/money.proto": 'syntax = "proto3";\nmessage M { int32 v = 1; }\n',
        "other/money.proto": 'syntax = "proto3";\nimport "json.proto";\nmessage N { J j = 1; }\n',
        "json.proto": 'syntax = "proto3";\nmessage J { string s = 1; }\n',
        "9lives.proto": 'syntax = "proto3";\nmessage L { bool b = 1; }\n',
        "b.proto": 'syntax = "proto3";\nmessage B {}\n',
    }
    try:
        for name, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(work, name)), exist_ok=True)
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        got = subprocess.run([mivo, "proto", "all.proto"], cwd=work, capture_output=True, text=True)
        check(got.returncode == 0, "mivo proto all.proto: %s" % got.stderr)
        imports = ["google/protobuf/%s" % w for w in wkt] + ["all", "common/x", "other/money", "common/money"]
        with open(os.path.join(work, "main.mivo"), "w") as f:
            for i, path in enumerate(imports):
                f.write('import "%s" as m%d\n' % (path, i))
            for i in range(len(imports)):
                f.write("print(len(m%d.proto_files()))\n" % i)
            f.write("x: m11.X = m11.X {}\nx.decode(\"0a02080112050a030a01611a030a016222020801\".unhex())\n"
                    "a: ?m13.M = x.a\nif a != nil {\n    print(a.v)\n}\n")
            f.write("m10.proto_files().walk(d) {\n    print(d.hex())\n}\n")
        got = subprocess.run([mivo, "run", "main.mivo"], cwd=work, capture_output=True, text=True)
        check(got.returncode == 0, "the generated files compile: %s" % got.stderr)
        lines = got.stdout.split()
        want = [1, 5, 1, 1, 1, 1, 1, 1, 3, 1, 25, 8, 2, 1, 1]
        check(lines[:len(want)] == [str(n) for n in want], "proto_files counts: %r" % got.stdout)
        # Every descriptor is protoc's for the same texts, options aside (mivo keeps none).
        wkt_dir = os.path.join(os.path.dirname(HERE), "..", "proto", "wkt")
        with open(os.path.join(work, "wkt.proto"), "w") as f:
            f.write('syntax = "proto3";\n' + "".join('import "google/protobuf/%s.proto";\n' % w for w in wkt))
        subprocess.run(["protoc", "-I" + wkt_dir, "-I.", "--include_imports", "-oall.pb", "wkt.proto"],
                       cwd=work, check=True, capture_output=True)
        with open(os.path.join(work, "all.pb"), "rb") as f:
            theirs = {fd.name: fd for fd in descriptor_pb2.FileDescriptorSet.FromString(f.read()).file}

        def plain(fd):
            fd.ClearField("options")
            stack = list(fd.message_type)
            while stack:
                m = stack.pop()
                m.ClearField("options") if not m.options.map_entry else None
                for fl in m.field:
                    fl.ClearField("options")
                stack.extend(m.nested_type)
            for e in list(fd.enum_type):
                e.ClearField("options")
            return fd

        mine = [descriptor_pb2.FileDescriptorProto.FromString(bytes.fromhex(h)) for h in lines[len(want):]]
        known = [fd for fd in mine if fd.name.startswith("google/protobuf/")]
        check(len({fd.name for fd in known}) == len(theirs) - 1, "descriptors of %d files" % len(theirs))
        for fd in known:
            check(plain(fd) == plain(theirs[fd.name]), "the descriptor of %s is protoc's" % fd.name)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    mivo = os.path.abspath(sys.argv[1])
    build = "--build" in sys.argv[2:]
    confined(mivo)
    compiles(mivo)
    work = tempfile.mkdtemp(prefix="proto_outside_")
    try:
        for name in ("table.proto", "main.mivo"):
            shutil.copy(os.path.join(HERE, name), work)
        os.mkdir(os.path.join(work, "common"))
        shutil.copy(os.path.join(HERE, "common", "units.proto"), os.path.join(work, "common"))
        subprocess.run([mivo, "proto", "table.proto"], cwd=work, check=True, capture_output=True)
        py = os.path.join(work, "py")
        os.mkdir(py)
        subprocess.run(["protoc", "-I.", "--python_out=py", "table.proto", "common/units.proto"],
                       cwd=work, check=True)
        sys.path.insert(0, py)
        import table_pb2 as pb

        want = expected(pb)
        plus = pb.AllPlus(f_int32=42, extra_text="later", extra_fixed=5, extra_small=6, extra_num=-7)
        encoded = subprocess.run(["protoc", "-I.", "--encode=table.All", "table.proto"], cwd=work,
                                 input=b'f_string: "from protoc" r_int32: [5, -6] m_str { key: "k" value: 9 } '
                                       b'inner { name: "i" } ts { seconds: 3 nanos: 4000000 }',
                                 capture_output=True, check=True).stdout
        lines = ["all " + m.SerializeToString().hex() for m in want]
        lines.append("all " + plus.SerializeToString().hex())
        lines.append("all " + encoded.hex())
        faults = [
            ("packed", "1a020102", "[1, 2]"),
            ("packed", "1801180218031a0104", "[1, 2, 3, 4]"),
            ("packed", "1a", "error 100: invalid protobuf data: the data ends inside a number"),
            ("node", nodes(100).hex(), "node ok"),
            ("node", nodes(101).hex(), "error 100: invalid protobuf data: messages nest more than 100 deep"),
            ("value", values(1000).hex(), "value ok"),
            ("value", values(1001).hex(), "error 100: invalid protobuf data: values nest more than 1000 deep"),
            ("all", "0d", "error 100: invalid protobuf data: field 1 has wire type 5, not 1"),
            ("all", "8001", "error 100: invalid protobuf data: the data ends inside a number"),
            ("all", "9b06", "error 100: invalid protobuf data: wire type 3 isn't proto3's"),
            ("all", "7205ff", "error 100: invalid protobuf data: a length goes past the end of the data"),
            ("all", "e203020a03616263", "error 100: invalid protobuf data: a field of Inner runs past its end"),
            ("all", "ffffffffffffffffffff01", "error 100: invalid protobuf data: a number is longer than 10 bytes"),
            ("all", "0d000000", "error 100: invalid protobuf data: field 1 has wire type 5, not 1"),
            ("all", "4d0000", "error 100: invalid protobuf data: the data ends inside a field"),
        ]
        faults += [
            ("all", "b2040a08ffffffffffffffff7f",
             "error 100: invalid protobuf data: a Timestamp is out of range (years 1 to 9999)"),
            ("all", "b20407088083d1ffaf07",
             "error 100: invalid protobuf data: a Timestamp is out of range (years 1 to 9999)"),
            ("all", "b2040b08ff91b8c398feffffff01",
             "error 100: invalid protobuf data: a Timestamp is out of range (years 1 to 9999)"),
            ("all", "b2040708ff82d1ffaf07", "b2040708ff82d1ffaf07"),
        ]
        # A last number or key running on past the end of its list, entry or wrapper: Python
        # refuses each of these as well.
        overruns = [
            ("packed", "1a018001", "Packed"),
            ("all", "c202020a0161", "All"),
            ("all", "a205010805", "Int32Value"),
            ("all", "b204010805", "Timestamp"),
            ("all", "ca04050a020a0161", "Struct"),
            ("all", "da04020a010800", "Value"),
        ]
        for kind, data, name in overruns:
            faults.append((kind, data, "error 100: invalid protobuf data: a field of %s runs past its end" % name))
            try:
                (pb.Packed if kind == "packed" else pb.All)().ParseFromString(bytes.fromhex(data))
                check(False, "Python reads %s" % data)
            except Exception:
                pass
        lines += ["%s %s" % (kind, data) for kind, data, _ in faults]
        with open(os.path.join(work, "in.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")

        out = run(mivo, work, build)
        mine, out = out[:len(want)], out[len(want):]
        for i, (text, m) in enumerate(zip(mine, want)):
            data = bytes.fromhex(text)
            got = pb.All()
            got.ParseFromString(data)
            check(got == m, "case %d: Python reads Mivo's bytes as %s, not %s" % (i, got, m))
            decoded = subprocess.run(["protoc", "-I.", "--decode=table.All", "table.proto"], cwd=work,
                                     input=data, capture_output=True, check=True).stdout.decode()
            back = text_format.Parse(decoded, pb.All())
            check(back == m, "case %d: protoc --decode reads %s" % (i, decoded))
        for i, m in enumerate(want + [plus, None]):
            got = pb.All()
            got.ParseFromString(bytes.fromhex(out[i]))
            if m is None:
                m = pb.All()
                m.ParseFromString(encoded)
            elif m is plus:
                m = pb.All(f_int32=42)
            check(got == m, "round trip %d: %s, not %s" % (i, got, m))
        out = out[len(want) + 2:]
        for i, (kind, data, text) in enumerate(faults):
            check(out[i] == text, "%s %s: %r, not %r" % (kind, data[:40], out[i], text))
        out = out[len(faults):]

        # The descriptors: proto_files gives this file's first, then its imports'.
        files = [descriptor_pb2.FileDescriptorProto.FromString(bytes.fromhex(h)) for h in out if h]
        check(len(files) == 9, "proto_files gives %d descriptors" % len(files))
        pool = descriptor_pool.DescriptorPool()
        seen = set()
        for fd in reversed(files):
            if fd.name not in seen:
                seen.add(fd.name)
                pool.Add(fd)
        cls = message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName("table.All"))
        for i, (text, m) in enumerate(zip(mine, want)):
            got = cls.FromString(bytes.fromhex(text))
            check(text_format.MessageToString(got) == text_format.MessageToString(m),
                  "case %d through Mivo's descriptors" % i)
        subprocess.run(["protoc", "-I.", "-otable.pb", "table.proto"], cwd=work, check=True)
        with open(os.path.join(work, "table.pb"), "rb") as f:
            theirs = descriptor_pb2.FileDescriptorSet.FromString(f.read()).file[0]
        for fd in (files[0], theirs):
            for msg in fd.message_type:
                for fl in msg.field:
                    fl.ClearField("options")
        for a, b in zip(files[0].message_type, theirs.message_type):
            check(a == b, "the descriptor of %s is protoc's:\n%s\n%s" % (b.name, a, b))
        check(files[0].enum_type == theirs.enum_type, "the enums' descriptors are protoc's")
        check(list(files[0].dependency) == list(theirs.dependency), "the imports are protoc's")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    finish()


if __name__ == "__main__":
    main()
