// The generated encoders and decoders of the wire format, and the well-known types that
// stand for Mivo types in them.
#include <algorithm>
#include <string>
#include <vector>

#include "proto/gen.h"
#include "support/format.h"

namespace mivo::proto {

extern const EmbeddedFile supportFiles[];
extern const size_t supportFilesCount;

std::string_view SupportText(std::string_view name) {
    for (size_t i = 0; i < supportFilesCount; i++) {
        if (supportFiles[i].name == name) return supportFiles[i].bytes;
    }
    return {};
}

namespace {

struct scalarCode {
    std::string_view type, encode, decode;
};

// How each scalar goes onto the wire: the line that writes it (buffer, value) and the
// expression that reads it from b.
constexpr scalarCode kCodes[] = {
    {"double", "%s.write(%s, 8)", "pb_float(b, 8)"},
    {"float", "%s.write(%s, 4)", "pb_float(b, 4)"},
    {"int32", "pb_varint(%s, %s)", "pb_i32(pb_uvarint(b))"},
    {"int64", "pb_varint(%s, %s)", "pb_uvarint(b)"},
    {"uint32", "pb_varint(%s, %s & 4294967295)", "pb_uvarint(b) & 4294967295"},
    {"uint64", "pb_varint(%s, %s)", "pb_uvarint(b)"},
    {"sint32", "pb_varint(%s, pb_zigzag(%s))", "pb_unzigzag(pb_uvarint(b))"},
    {"sint64", "pb_varint(%s, pb_zigzag(%s))", "pb_unzigzag(pb_uvarint(b))"},
    {"fixed32", "%s.write(%s & 4294967295, 4)", "pb_fixed(b, 4)"},
    {"fixed64", "%s.write(%s, 8)", "pb_signed(b, 8)"},
    {"sfixed32", "%s.write(pb_i32(%s), 4)", "pb_signed(b, 4)"},
    {"sfixed64", "%s.write(%s, 8)", "pb_signed(b, 8)"},
    {"bool", "pb_bool(%s, %s)", "pb_uvarint(b) != 0"},
    {"string", "pb_put_str(%s, %s)", "pb_get_str(b)"},
    {"bytes", "pb_put_bytes(%s, %s)", "pb_get_bytes(b)"},
};
constexpr scalarCode kEnumCode = {"", "pb_varint(%s, %s)", "pb_i32(pb_uvarint(b))"};

const scalarCode& codeOf(std::string_view type) {
    for (const auto& c : kCodes) {
        if (c.type == type) return c;
    }
    return kEnumCode;
}

constexpr std::string_view kWrappers[][2] = {
    {"DoubleValue", "double"}, {"FloatValue", "float"},   {"Int64Value", "int64"},
    {"UInt64Value", "uint64"}, {"Int32Value", "int32"},   {"UInt32Value", "uint32"},
    {"BoolValue", "bool"},     {"StringValue", "string"}, {"BytesValue", "bytes"}};

std::string_view wrapperName(std::string_view scalar) {
    for (const auto& w : kWrappers) {
        if (w[1] == scalar) return w[0];
    }
    return {};
}

bool packable(const Field& fl) {
    return !fl.Msg && fl.Type != "string" && fl.Type != "bytes";
}

std::string presence(std::string_view mivoType, const std::string& value) {
    if (mivoType == "[byte]") return "len(" + value + ") > 0";
    if (mivoType == "bool") return value;
    return value + " != " + std::string(zero(mivoType));
}

}  // namespace

int wireOf(std::string_view type, bool isMessage) {
    if (isMessage) return 2;
    if (type == "double" || type == "fixed64" || type == "sfixed64") return 1;
    if (type == "float" || type == "fixed32" || type == "sfixed32") return 5;
    if (type == "string" || type == "bytes") return 2;
    return 0;
}

std::string gen::mapped(const Message* m) const {
    if (!m || WellKnown(f->Name) || !WellKnown(m->file->Name)) return "";
    if (m->Full == "Value") return "value";
    if (m->Full == "Struct") return "struct";
    if (m->Full == "ListValue") return "list";
    if (m->Full == "Timestamp") return "ts";
    for (const auto& w : kWrappers) {
        if (w[0] == m->Full) return "w:" + std::string(w[1]);
    }
    return "";
}

void gen::put(int level, std::string_view type, const std::string& value, const std::string& buf) {
    line(level, support::Format(codeOf(type).encode, buf, value));
}

void gen::tagged(int level, const std::string& buf, int64_t number, std::string_view type,
                 const std::string& value) {
    line(level, support::Format("pb_tag(%s, %d, %d)", buf, number, wireOf(type, false)));
    put(level, type, value, buf);
}

void gen::field(int level, const Field& fl, const std::string& value) {
    if (fl.Msg) {
        message2(level, *fl.Msg, fl.Number, value, "b");
        return;
    }
    tagged(level, "b", fl.Number, fl.Type, value);
}

void gen::message2(int level, const Message& t, int64_t number, const std::string& value,
                   const std::string& buf) {
    const std::string kind = mapped(&t);
    if (!kind.empty()) {
        line(level, "s: buffer = buffer()");
        putMapped(level, kind, value);
    } else if (t.file == f) {
        line(level, "s: buffer = buffer()");
        line(level, support::Format("pb_put_%s(%s, s)", objName(t), value));
    } else {
        line(level, support::Format("s: buffer = buffer(%s.encode())", value));
    }
    line(level, support::Format("pb_put_sub(%s, %d, s)", buf, number));
}

void gen::entry(int level, const Field& fl) {
    tagged(level, "e", 1, fl.Key, "pb_k");
    if (fl.Msg) {
        message2(level, *fl.Msg, 2, "pb_x", "e");
    } else {
        tagged(level, "e", 2, fl.Type, "pb_x");
    }
}

void gen::encoder(const Message& m) {
    const std::string o = objName(m);
    line(0, support::Format("fn pb_put_%s(m: %s, b: buffer) {", o, o));
    std::vector<const Field*> sorted;
    for (const Field& fl : m.Fields) sorted.push_back(&fl);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Field* a, const Field* b) { return a->Number < b->Number; });
    for (const Field* flp : sorted) {
        const Field& fl = *flp;
        const std::string F = "m." + fieldName(fl.Name);
        const int64_t N = fl.Number;
        if (!fl.Key.empty()) {
            line(1, F + ".walk(pb_k, pb_x) {");
            line(2, "e: buffer = buffer()");
            entry(2, fl);
            line(2, support::Format("pb_put_sub(b, %d, e)", N));
        } else if (fl.Repeated && packable(fl)) {
            line(1, support::Format("if len(%s) > 0 {", F));
            line(2, "p: buffer = buffer()");
            line(2, F + ".walk(pb_x) {");
            put(3, fl.Type, "pb_x", "p");
            line(2, "}");
            line(2, support::Format("pb_put_sub(b, %d, p)", N));
        } else if (fl.Repeated) {
            line(1, F + ".walk(pb_x) {");
            field(2, fl, "pb_x");
        } else if (fl.Msg || fl.Optional || !fl.Oneof.empty()) {
            const std::string V = "pb_v" + std::to_string(N);
            line(1, support::Format("%s: %s = %s", V, mivoType(fl).type, F));
            line(1, support::Format("if %s != nil {", V));
            field(2, fl, V);
        } else {
            line(1, "if " + presence(valueType(fl), F) + " {");
            field(2, fl, F);
        }
        line(1, "}");
    }
    line(0, "}");
    line(0, "");
}

void gen::decoder(const Message& m) {
    const std::string o = objName(m);
    line(0, support::Format("fn pb_get_%s(m: %s, b: buffer, end: int, depth: int) {", o, o));
    line(1, support::Format("if depth > %d {", kMaxMessageDepth));
    line(2, support::Format("pb_fail(\"messages nest more than %d deep\")", kMaxMessageDepth));
    line(1, "}");
    line(1, "while b.position() < end {");
    line(2, "key: int = pb_uvarint(b)");
    line(2, "wire: int = key & 7");
    if (m.Fields.empty()) {
        line(2, "pb_skip(b, wire)");
    } else {
        line(2, "match key >> 3 {");
        for (const Field& fl : m.Fields) {
            line(3, support::Format("%d {", fl.Number));
            read(4, m, fl);
            line(3, "}");
        }
        line(3, "else { pb_skip(b, wire) }");
        line(2, "}");
    }
    line(1, "}");
    line(1, "if b.position() != end {");
    line(2, support::Format("pb_fail(\"a field of %s runs past its end\")", m.Name));
    line(1, "}");
    line(0, "}");
    line(0, "");
}

void gen::read(int L, const Message& m, const Field& fl) {
    const std::string T = "m." + fieldName(fl.Name);
    const int W = wireOf(fl.Type, fl.Msg != nullptr);
    const int64_t N = fl.Number;
    // The stop of a packed list or a map entry counts from the position after its length.
    auto stop = [&](int level) {
        line(level, "pb_size: int = pb_len(b)");
        line(level, "pb_stop: int = b.position() + pb_size");
    };
    // A last number or key that runs on past the stop would misread the fields after it.
    auto overrun = [&](int level) {
        line(level, "if b.position() != pb_stop {");
        line(level + 1, support::Format("pb_fail(\"a field of %s runs past its end\")", m.Name));
        line(level, "}");
    };
    if (!fl.Key.empty()) {
        want(L, "wire", 2, N);
        stop(L);
        const std::string_view keyType = languageType(fl.Key);
        line(L, support::Format("pb_k: %s = %s", keyType, zero(keyType)));
        const std::string vt = valueType(fl);
        const std::string kind = mapped(fl.Msg);
        if (!kind.empty()) {
            std::string init;
            if (kind == "ts") {
                init = "convert(0)";
            } else if (kind.starts_with("w:")) {
                init = std::string(zero(vt));
            } else {
                init = "null";
            }
            line(L, support::Format("pb_x: %s = %s", vt, init));
        } else if (fl.Msg) {
            line(L, support::Format("pb_x: %s = %s {}", vt, vt));
        } else {
            line(L, support::Format("pb_x: %s = %s", vt, zero(vt)));
        }
        line(L, "while b.position() < pb_stop {");
        line(L + 1, "k2: int = pb_uvarint(b)");
        line(L + 1, "w2: int = k2 & 7");
        line(L + 1, "match k2 >> 3 {");
        line(L + 2, "1 {");
        want(L + 3, "w2", wireOf(fl.Key, false), N);
        value(L + 3, fl, fl.Key, "pb_k2");
        line(L + 3, "pb_k = pb_k2");
        line(L + 2, "}");
        line(L + 2, "2 {");
        want(L + 3, "w2", W, N);
        value(L + 3, fl, fl.Type, "pb_x2");
        line(L + 3, "pb_x = pb_x2");
        line(L + 2, "}");
        line(L + 2, "else { pb_skip(b, w2) }");
        line(L + 1, "}");
        line(L, "}");
        overrun(L);
        line(L, T + "[pb_k] = pb_x");
    } else if (fl.Repeated && packable(fl)) {
        line(L, "if wire == 2 {");
        stop(L + 1);
        line(L + 1, "while b.position() < pb_stop {");
        value(L + 2, fl, fl.Type, "pb_x");
        line(L + 2, T + "[] = pb_x");
        line(L + 1, "}");
        overrun(L + 1);
        line(L, "} else {");
        want(L + 1, "wire", W, N);
        value(L + 1, fl, fl.Type, "pb_x");
        line(L + 1, T + "[] = pb_x");
        line(L, "}");
    } else if (fl.Repeated) {
        want(L, "wire", W, N);
        value(L, fl, fl.Type, "pb_x");
        line(L, T + "[] = pb_x");
    } else {
        want(L, "wire", W, N);
        value(L, fl, fl.Type, "pb_x");
        if (!fl.Oneof.empty()) {
            for (const Field& other : m.Fields) {
                if (&other != &fl && other.Oneof == fl.Oneof) {
                    line(L, "m." + fieldName(other.Name) + " = nil");
                }
            }
        }
        line(L, T + " = pb_x");
    }
}

void gen::value(int L, const Field& fl, std::string_view type, const std::string& var) {
    // The key of a map entry is always a scalar; only the field's own type can be a message.
    const bool own = type.data() == fl.Type.data();
    if (own && fl.Msg) {
        const std::string kind = mapped(fl.Msg);
        line(L, "pb_n: int = pb_len(b)");
        if (!kind.empty()) {
            line(L, support::Format("%s: %s = %s", var, valueType(fl),
                                    getMapped(kind, "b.position() + pb_n")));
            return;
        }
        const std::string tn = typeName(*fl.Msg);
        line(L, support::Format("%s: %s = %s {}", var, tn, tn));
        if (fl.Msg->file == f) {
            line(L, support::Format("pb_get_%s(%s, b, b.position() + pb_n, depth + 1)",
                                    objName(*fl.Msg), var));
        } else {
            line(L, "pb_raw: [byte] = []");
            line(L, "if pb_n > 0 {");
            line(L + 1, "pb_raw = b.read(pb_n)");
            line(L, "}");
            line(L, var + ".decode(pb_raw)");
        }
        return;
    }
    std::string_view mt = languageType(type);
    if (mt.empty()) mt = "int";
    line(L, support::Format("%s: %s = %s", var, mt, codeOf(type).decode));
}

void gen::want(int L, const std::string& wire, int want, int64_t field) {
    line(L, support::Format("pb_want(%s, %d, %d)", wire, want, field));
}

void gen::putMapped(int level, const std::string& kind, const std::string& value) {
    if (kind.starts_with("w:")) {
        const std::string c = kind.substr(2);
        const std::string_view y = languageType(c);
        line(level, "if " + presence(y, value) + " {");
        tagged(level + 1, "s", 1, c, value);
        line(level, "}");
        return;
    }
    line(level, support::Format("pb_put_%s(s, %s)", kind, value));
    need.insert(kind == "ts" ? "ts" : "value");
}

std::string gen::getMapped(const std::string& kind, const std::string& end) {
    if (kind.starts_with("w:")) {
        need.insert(kind);
        return support::Format("pb_w_%s(b, %s)", kind.substr(2), end);
    }
    if (kind == "ts") {
        need.insert("ts");
        return "pb_get_ts(b, " + end + ")";
    }
    need.insert("value");
    return support::Format("pb_get_%s(b, %s, 1)", kind, end);
}

std::string gen::helper(const std::string& key) const {
    if (key == "ts") return std::string(SupportText("ts.mivo"));
    if (key == "value") return std::string(SupportText("value.mivo"));
    const std::string c = key.substr(2);
    const std::string y(languageType(c));
    gen g{f, files, {}, {}, {}};
    g.line(0, support::Format("// pb_w_%s reads a %s wrapper's value.", c, c));
    g.line(0, support::Format("fn pb_w_%s(b: buffer, end: int): %s {", c, y));
    g.line(1, support::Format("v: %s = %s", y, zero(y)));
    g.line(1, "while b.position() < end {");
    g.line(2, "key: int = pb_uvarint(b)");
    g.line(2, "if key >> 3 == 1 {");
    g.line(3, support::Format("pb_want(key & 7, %d, 1)", wireOf(c, false)));
    g.line(3, "v = " + std::string(codeOf(c).decode));
    g.line(2, "} else {");
    g.line(3, "pb_skip(b, key & 7)");
    g.line(2, "}");
    g.line(1, "}");
    g.line(1, "if b.position() != end {");
    g.line(2, support::Format("pb_fail(\"a field of %s runs past its end\")", wrapperName(c)));
    g.line(1, "}");
    g.line(1, "return v");
    g.line(0, "}");
    return g.b;
}

}  // namespace mivo::proto
