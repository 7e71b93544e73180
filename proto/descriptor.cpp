// The FileDescriptorProto of a resolved file, written straight into bytes for reflection.
#include <algorithm>
#include <string>
#include <vector>

#include "proto/gen.h"
#include "support/utf8.h"
#include "ucat/ucat.h"

namespace mivo::proto {

namespace {

// Writes a resolved file as the wire bytes of a FileDescriptorProto, with no protobuf library
// behind it. Bytes collect in an enc; a nested message is built in an enc of its own and then
// copied into its parent, because its length has to stand before its content. Descriptor walks the
// file and hands messages, enums and services to the describe functions, and describeMessage calls
// itself for nested messages. Type references are read through pointers that resolution sets, so
// it must have succeeded first.
struct enc {
    std::string b;

    // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300
    // becomes AC 02. Zero still takes one byte.
    void varint(uint64_t n) {
        while (n >= 0x80) {
            b += static_cast<char>((n & 0x7F) | 0x80);
            n >>= 7;
        }
        b += static_cast<char>(n);
    }
    // Field 10 with wire type 2 gives 82, a single byte; from field 16 on the key takes two.
    void key(int field, int wire) { varint(static_cast<uint64_t>(field) * 8 + wire); }
    // A negative number is widened to 64 unsigned bits and so takes ten bytes, as protobuf wants
    // for enum values. Zero is written, not skipped.
    void integer(int field, int64_t n) {
        key(field, 0);
        varint(static_cast<uint64_t>(n));
    }
    void flag(int field, bool on) {
        if (!on) return;
        key(field, 0);
        b += '\x01';
    }
    void str(int field, std::string_view text) {
        key(field, 2);
        varint(text.size());
        b += text;
    }
    void msg(int field, std::string_view bytes) { str(field, bytes); }
};

// The numbers of FieldDescriptorProto.Type. The names must stay the same set as kScalars in
// gen.cpp: a scalar missing here would be described as type 0.
int typeNumber(std::string_view scalar) {
    static constexpr std::pair<std::string_view, int> kNumbers[] = {
        {"double", 1},  {"float", 2},     {"int64", 3},     {"uint64", 4},  {"int32", 5},
        {"fixed64", 6}, {"fixed32", 7},   {"bool", 8},      {"string", 9},  {"bytes", 12},
        {"uint32", 13}, {"sfixed32", 15}, {"sfixed64", 16}, {"sint32", 17}, {"sint64", 18}};
    for (const auto& [name, n] : kNumbers) {
        if (name == scalar) return n;
    }
    return 0;
}

// The leading dot marks the name as absolute: package a.b and Outer.Inner give ".a.b.Outer.Inner".
template <class T>
std::string fullName(const T& x) {
    const std::string& pkg = x.file->Package;
    return pkg.empty() ? "." + x.Full : "." + pkg + "." + x.Full;
}

// The field name in lower camel case: each "_" dropped and the character after it upper-cased.
std::string camel(std::string_view name, bool up) {
    std::string out;
    size_t i = 0;
    while (i < name.size()) {
        const support::Decoded d = support::DecodeRune(name, i);
        // A decoded length of 0 still counts as one byte, so the loop moves on.
        const size_t n = d.length ? d.length : 1;
        if (name[i] == '_') {
            up = true;
        } else {
            if (up && d.valid) {
                support::AppendRune(out, ucat::Upper(d.rune));
            } else {
                out.append(name.substr(i, n));
            }
            up = false;
        }
        i += n;
    }
    return out;
}

std::string jsonName(std::string_view name) {
    return camel(name, false);
}
// The name protobuf gives the hidden message behind a map field: string_map gives StringMapEntry.
std::string entryName(std::string_view name) {
    return camel(name, true) + "Entry";
}

// Fills type (5) and, for a message (11) or an enum (14), type_name (6). A map field passes
// through here for its value, not for the field itself.
void typeOf(enc& e, const Field& fl) {
    if (fl.Msg) {
        e.integer(5, 11);
        e.str(6, fullName(*fl.Msg));
    } else if (fl.EnumType) {
        e.integer(5, 14);
        e.str(6, fullName(*fl.EnumType));
    } else {
        e.integer(5, typeNumber(fl.Type));
    }
}

// The descriptor of something named whose parts (an enum's values, a service's methods) stand
// at field 2, each with its name at field 1 and the rest from describe.
template <class Part, class Describe>
std::string withParts(const std::string& name, const std::vector<Part>& parts, Describe describe) {
    enc e;
    e.str(1, name);
    for (const Part& part : parts) {
        enc pd;
        pd.str(1, part.Name);
        describe(pd, part);
        e.msg(2, pd.b);
    }
    return e.b;
}

std::string describeEnum(const Enum& en) {
    return withParts(en.Name, en.Values,
                     [](enc& e, const EnumValue& v) { e.integer(2, v.Number); });
}

// A field names its oneof by index, so the whole oneof list is settled before the first field is
// written. With a in oneof pick, b optional and c in pick, the list is pick, _b: a and c get 0, b
// gets 1.
std::string describeMessage(const Message& m) {
    std::vector<std::string> oneofs;
    auto indexOf = [&](const std::string& name) {
        for (size_t i = 0; i < oneofs.size(); i++) {
            if (oneofs[i] == name) return static_cast<int64_t>(i);
        }
        oneofs.push_back(name);
        return static_cast<int64_t>(oneofs.size() - 1);
    };
    for (const Field& fl : m.Fields) {
        if (!fl.Oneof.empty()) indexOf(fl.Oneof);
    }
    std::vector<int64_t> synthetic(m.Fields.size(), -1);
    // An optional field sits in a oneof of its own, named after it. These are added in a second
    // pass because protobuf wants them after all the real ones.
    for (size_t i = 0; i < m.Fields.size(); i++) {
        if (m.Fields[i].Optional) {
            oneofs.push_back("_" + m.Fields[i].Name);
            synthetic[i] = static_cast<int64_t>(oneofs.size() - 1);
        }
    }
    struct nested {
        Pos pos;
        std::string data;
    };
    std::vector<nested> inner;
    enc e;
    e.str(1, m.Name);
    for (size_t i = 0; i < m.Fields.size(); i++) {
        const Field& fl = m.Fields[i];
        enc fd;
        fd.str(1, fl.Name);
        fd.integer(3, fl.Number);
        // The label: 3 is repeated, 1 is optional. A map counts as repeated, being a list of entry
        // messages on the wire.
        fd.integer(4, fl.Repeated || !fl.Key.empty() ? 3 : 1);
        if (!fl.Key.empty()) {
            const std::string entry = entryName(fl.Name);
            fd.integer(5, 11);
            fd.str(6, fullName(m) + "." + entry);
            enc me;
            me.str(1, entry);
            enc k;
            k.str(1, "key");
            k.integer(3, 1);
            k.integer(4, 1);
            k.integer(5, typeNumber(fl.Key));
            k.str(10, "key");
            me.msg(2, k.b);
            enc v;
            v.str(1, "value");
            v.integer(3, 2);
            v.integer(4, 1);
            typeOf(v, fl);
            v.str(10, "value");
            me.msg(2, v.b);
            // The entry's options with map_entry (field 7) true: 7 * 8 + 0 is 0x38. The flag tells
            // a reader that this is a map and not a declared message.
            me.msg(7, std::string("\x38\x01", 2));
            // The entry takes the position of its field, so the sort below puts it among the
            // declared nested messages in source order.
            inner.push_back({fl.At, me.b});
        } else {
            typeOf(fd, fl);
        }
        if (!fl.Oneof.empty()) fd.integer(9, indexOf(fl.Oneof));
        if (fl.Optional) fd.integer(9, synthetic[i]);
        fd.str(10, jsonName(fl.Name));
        // The field's options with deprecated (field 3) true: 3 * 8 + 0 is 0x18.
        if (fl.Deprecated) fd.msg(8, std::string("\x18\x01", 2));
        if (fl.Optional) {
            fd.key(17, 0);
            fd.b += '\x01';
        }
        e.msg(2, fd.b);
    }
    for (const auto& sub : m.Messages) inner.push_back({sub->At, describeMessage(*sub)});
    std::stable_sort(inner.begin(), inner.end(), [](const nested& a, const nested& b) {
        return a.pos.Line != b.pos.Line ? a.pos.Line < b.pos.Line : a.pos.Col < b.pos.Col;
    });
    for (const nested& n : inner) e.msg(3, n.data);
    for (const auto& en : m.Enums) e.msg(4, describeEnum(*en));
    // Written in list order, since the indexes given to the fields above count on it.
    for (const std::string& name : oneofs) {
        enc od;
        od.str(1, name);
        e.msg(8, od.b);
    }
    return e.b;
}

// Reads InMsg and OutMsg without a null test; gen::resolve fails when either can't be found.
std::string describeService(const Service& s) {
    return withParts(s.Name, s.Methods, [](enc& e, const Method& m) {
        e.str(2, fullName(*m.InMsg));
        e.str(3, fullName(*m.OutMsg));
        e.flag(5, m.InStream);
        e.flag(6, m.OutStream);
    });
}

}  // namespace

// The import names go in as the file spells them, and a reader uses them to find the other
// descriptors. An empty package is left out.
std::string Descriptor(const File& file) {
    enc e;
    e.str(1, file.Name);
    if (!file.Package.empty()) e.str(2, file.Package);
    for (const std::string& imp : file.Imports) e.str(3, imp);
    for (const auto& m : file.Messages) e.msg(4, describeMessage(*m));
    for (const auto& en : file.Enums) e.msg(5, describeEnum(*en));
    for (const Service& s : file.Services) e.msg(6, describeService(s));
    e.str(12, "proto3");
    return e.b;
}

}  // namespace mivo::proto
