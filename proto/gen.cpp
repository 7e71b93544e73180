// The generator: type resolution, the naming rules, and the layout of the generated file.
#include "proto/gen.h"

#include <algorithm>
#include <string>
#include <vector>

#include "ir/startup.h"
#include "support/format.h"
#include "support/utf8.h"
#include "ucat/ucat.h"

namespace mivo::proto {

namespace {

// Turns a parsed proto file into the text of a Mivo source file. Generate drives a gen through
// fixed steps: resolve links type names to messages and enums, checkNames refuses names the
// language can't take, file writes the text into the shared buffer b, and checkDeclared looks for
// names declared twice. The last step comes after the writing because it also scans the finished
// text. The naming functions serve both the checks and the writer, so a change to how a name is
// built must reach every place that builds it.
constexpr std::string_view kReservedFields[] = {
    "if",   "else",  "try", "throw", "skip",   "stop",   "fn",     "return", "import",
    "pub",  "lock",  "obj", "while", "trait",  "defer",  "assert", "match",  "is",
    "true", "false", "nil", "self",  "encode", "decode", "init"};

// The words of the language that no import may be named.
constexpr std::string_view kKeywords[] = {"if",    "else",   "try",    "throw",  "skip",  "stop",
                                          "fn",    "return", "import", "pub",    "lock",  "obj",
                                          "while", "trait",  "defer",  "assert", "match", "is"};

constexpr std::string_view kScalars[][2] = {
    {"double", "float"}, {"float", "float"}, {"int32", "int"},    {"int64", "int"},
    {"uint32", "int"},   {"uint64", "int"},  {"sint32", "int"},   {"sint64", "int"},
    {"fixed32", "int"},  {"fixed64", "int"}, {"sfixed32", "int"}, {"sfixed64", "int"},
    {"bool", "bool"},    {"string", "str"},  {"bytes", "[byte]"}};

// The parameters and local variables of the generated code and its support texts: an import
// of that name would hide them.
constexpr std::string_view kLocalNames[] = {
    "b",    "conn",  "data", "depth", "e",  "end", "entry_end", "err", "f",    "field",  "files",
    "g",    "i",     "impl", "j",     "k2", "key", "l",         "m",   "mine", "n",      "n2",
    "name", "nanos", "o",    "out",   "p",  "r",   "req",       "res", "rest", "routes", "s",
    "secs", "shift", "sub",  "t",     "v",  "w2",  "want",      "why", "wire", "x"};

// Accepts ASCII letters, digits and "_", with no digit in front. Keywords pass; callers test for
// those separately.
bool plainName(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Tests the language's own words alone. The list for fields is longer, since a field must also
// keep clear of names such as self, encode and decode.
bool keyword(std::string_view name) {
    for (auto k : kKeywords) {
        if (k == name) return true;
    }
    return false;
}

std::string stripProto(std::string_view name) {
    if (name.ends_with(".proto")) name.remove_suffix(6);
    return std::string(name);
}

// Slashes at the end are dropped first, so "a/b/" gives "b". A name made of nothing but slashes
// gives an empty string.
std::string lastElement(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return std::string(name);
}

// Empty parts are dropped, so "a//b" and "/a/b" both give a and b.
std::vector<std::string_view> parts(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The path of target seen from the folder of from; both relative to the same folder.
std::string relativeTo(std::string_view from, std::string_view target) {
    auto b = parts(from), t = parts(target);
    if (!b.empty()) b.pop_back();  // the file itself
    // Counts the leading folders both paths share. The last element of target is never counted, so
    // the result keeps at least the file's name.
    size_t common = 0;
    while (common < b.size() && common + 1 < t.size() && b[common] == t[common]) common++;
    std::string out;
    // One ".." for each folder of from that isn't shared: from a/b/x.proto to a/c/y gives
    // "../c/y".
    for (size_t i = common; i < b.size(); i++) out += out.empty() ? ".." : "/..";
    for (size_t i = common; i < t.size(); i++) {
        if (!out.empty()) out += '/';
        out += t[i];
    }
    return out;
}

// A message is visited before the ones nested in it, in the order of the file. The visitor can't
// stop the walk; callers that want to stop after a failure test for it at the top of each visit.
void eachMessage(const std::vector<std::unique_ptr<Message>>& list,
                 const std::function<void(Message&)>& visit) {
    for (const auto& m : list) {
        visit(*m);
        eachMessage(m->Messages, visit);
    }
}

// The file is const but the visitor gets a mutable Message, since the messages are held by
// pointer. resolve relies on this to fill in the fields.
void each(const File& file, const std::function<void(Message&)>& visit) {
    eachMessage(file.Messages, visit);
}

// Top-level enums come first, then those nested in messages.
void eachEnum(const File& file, const std::function<void(Enum&)>& visit) {
    for (const auto& e : file.Enums) visit(*e);
    each(file, [&](Message& m) {
        for (const auto& e : m.Enums) visit(*e);
    });
}

std::string base64(std::string_view data) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        // The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would spread
        // its sign over the high bits and push the index past the alphabet.
        const uint32_t v =
            (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    // One byte left over gives two characters and "==": "M" becomes "TQ==". Two bytes left give
    // three characters and one "=".
    if (i + 1 == data.size()) {
        const uint32_t v = uint8_t(data[i]) << 16;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace

bool isScalar(std::string_view type) {
    return !languageType(type).empty();
}

// An empty result means that the type isn't a scalar, and isScalar is built on that. All the
// integer types fold into int, so the wire format must be taken from the proto name and not from
// the result.
std::string_view languageType(std::string_view scalar) {
    for (const auto& row : kScalars) {
        if (row[0] == scalar) return row[1];
    }
    return {};
}

// The default as it is written in Mivo source. Types without one, such as datetime or an obj, give
// an empty text, which message takes to mean that no default is written.
std::string_view zero(std::string_view type) {
    if (type == "int") return "0";
    if (type == "str") return "\"\"";
    if (type == "bool") return "false";
    if (type == "float") return "0.0";
    if (type == "[byte]") return "[]";
    return {};
}

// Upper-cases a name and puts "_" where a capital follows a small letter or a digit: FooBar2Baz
// gives FOO_BAR2_BAZ. A run of capitals isn't split, so HTTPServer gives HTTPSERVER. A dot becomes
// "_", so Outer.Kind gives OUTER_KIND.
std::string upper(std::string_view text) {
    std::string out;
    std::string_view prev;
    size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        const support::Decoded d = support::DecodeRune(text, i);
        // Bytes that don't decode are classed as U+FFFD, which never starts a word, and are copied
        // unchanged below.
        const char32_t c = d.valid ? d.rune : 0xFFFD;
        std::string_view cat = ucat::Of(c);
        if (c == '.') {
            out += '_';
        } else {
            if (!first && cat == "Lu" && (prev == "Ll" || prev == "Nd")) out += '_';
            if (d.valid) {
                support::AppendRune(out, ucat::Upper(c));
            } else {
                out.append(text.substr(i, d.length));
            }
        }
        // Holds the category of the source character, not of the output. After a dot it is
        // punctuation, so the capital that follows gets no second "_".
        prev = cat;
        first = false;
        i += d.length ? d.length : 1;
    }
    return out;
}

// Goes through upper so that both forms break words at the same places: GetUser gives GET_USER and
// then get_user.
std::string snake(std::string_view text) {
    const std::string up = upper(text);
    std::string out;
    size_t i = 0;
    while (i < up.size()) {
        const support::Decoded d = support::DecodeRune(up, i);
        if (d.valid) {
            support::AppendRune(out, ucat::Lower(d.rune));
        } else {
            out.append(up.substr(i, d.length ? d.length : 1));
        }
        i += d.length ? d.length : 1;
    }
    return out;
}

// Nested names are flattened: Outer.Inner gives Outer_Inner. A top-level Outer_Inner would give
// the same name, and checkDeclared reports that.
std::string objName(const Message& m) {
    std::string out = m.Full;
    std::replace(out.begin(), out.end(), '.', '_');
    // A keyword can't name a type: it gets the "_" a field named so gets.
    if (keyword(out)) out += "_";
    return out;
}

// The keyword test comes after the change of case, since Return is a fine rpc name but gives
// return, which becomes return_.
std::string methodName(std::string_view rpc) {
    std::string out = snake(rpc);
    if (keyword(out)) out += "_";
    return out;
}

// A "_" is added to keywords, to the literals, and to names an obj already uses: a field named
// encode becomes encode_, beside the method encode. checkNames must therefore compare the results
// and not the proto names.
std::string fieldName(std::string_view name) {
    for (auto r : kReservedFields) {
        if (r == name) return std::string(name) + "_";
    }
    return std::string(name);
}

// "$" is escaped as well, because "${...}" in a Mivo string inserts a value. Bytes not listed here
// go through as they are.
std::string mivoQuote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '$':
                out += "\\$";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

void gen::line(int indent, std::string_view text) {
    for (int i = 0; i < indent; i++) b += "    ";
    b += text;
    b += '\n';
}

// Each line of the text gets its own "//"; without it the second line of a comment would land in
// the generated code as source.
void gen::comment(int indent, std::string_view text) {
    if (text.empty()) return;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        line(indent, "// " + std::string(text.substr(start, nl - start)));
        // A text that ends in a line break still gets one more, empty comment line, since the end
        // is reached on the next turn.
        if (nl == text.size()) break;
        start = nl + 1;
    }
}

// The prefix for a name that lives in file, with its dot, or nothing for the file being generated.
// The name chosen by importNames wins, so that has to run before any type is written.
std::string gen::module(const File* file) const {
    if (file == f) return "";
    if (auto it = modules.find(file); it != modules.end()) return it->second + ".";
    return stripProto(lastElement(file->Name)) + ".";
}

std::string gen::typeName(const Message& m) const {
    return module(m.file) + objName(m);
}

// The type of a single value, before any list, map or optional form is put around it. An enum is a
// plain int.
std::string gen::valueType(const Field& fl) const {
    if (fl.Msg) {
        // mapped gives a kind for messages that have a type of the language in place of an obj. In
        // a kind that starts with "w:" the rest is a scalar's name, so "w:int64" gives int.
        const std::string kind = mapped(fl.Msg);
        if (!kind.empty()) {
            if (kind == "ts") return "datetime";
            if (kind.starts_with("w:")) return std::string(languageType(kind.substr(2)));
            return "json";
        }
        return typeName(*fl.Msg);
    }
    if (fl.EnumType) return "int";
    return std::string(languageType(fl.Type));
}

// Gives the type and its default. A map from string to int32 gives "{str: int}" with "{}", and a
// repeated int32 gives "[int]" with "[]".
gen::typed gen::mivoType(const Field& fl) const {
    const std::string v = valueType(fl);
    // Tested first, because Msg and EnumType of a map field describe its value; a map of messages
    // would otherwise come out as one optional message.
    if (!fl.Key.empty()) {
        return {support::Format("{%s: %s}", languageType(fl.Key), v), "{}"};
    }
    if (fl.Repeated) return {"[" + v + "]", "[]"};
    // These can be absent, which a plain zero couldn't tell from a value that was set. The empty
    // default leaves them without an initial value in the text.
    if (fl.Msg || fl.Optional || !fl.Oneof.empty()) return {"?" + v, ""};
    return {v, std::string(zero(v))};
}

// Takes a full name without the leading dot and looks in this file, then in the files it imports
// directly. Imports of imports aren't followed. msg and en are left alone when nothing matches.
bool gen::find(const std::string& full, Message*& msg, Enum*& en) const {
    auto search = [&](const File& file) {
        Message* fm = nullptr;
        Enum* fe = nullptr;
        // Full doesn't hold the package, so it is put in front before comparing.
        const std::string prefix = file.Package.empty() ? "" : file.Package + ".";
        each(file, [&](Message& m) {
            if (prefix + m.Full == full) fm = &m;
        });
        eachEnum(file, [&](Enum& e) {
            if (prefix + e.Full == full) fe = &e;
        });
        if (fm || fe) {
            msg = fm;
            en = fe;
            return true;
        }
        return false;
    };
    if (search(*f)) return true;
    for (const std::string& imp : f->Imports) {
        auto it = files.find(imp);
        if (it == files.end()) continue;
        if (search(*it->second)) return true;
    }
    return false;
}

// Resolves a name by protobuf's scoping, innermost first. In package a.b, a field of Outer with
// type T tries a.b.Outer.T, a.b.T, a.T and then T. Both results are cleared first, so a caller
// learns of a miss by finding both null.
void gen::lookup(const std::string& name, const Message* scope, Message*& msg, Enum*& en) const {
    msg = nullptr;
    en = nullptr;
    // A leading dot makes the name absolute: it is tried once, with no scopes.
    if (name.starts_with(".")) {
        find(name.substr(1), msg, en);
        return;
    }
    const std::string& P = f->Package;
    std::vector<std::string> prefixes;
    for (const Message* s = scope; s; s = s->parent) {
        prefixes.push_back(P.empty() ? s->Full + "." : P + "." + s->Full + ".");
    }
    if (!P.empty()) {
        std::vector<std::string> pieces;
        size_t start = 0;
        for (;;) {
            size_t dot = P.find('.', start);
            if (dot == std::string::npos) dot = P.size();
            // Collects growing pieces of the package: a.b.c gives a, a.b and a.b.c.
            pieces.push_back(P.substr(0, dot));
            if (dot == P.size()) break;
            start = dot + 1;
        }
        // Longest package first. The count stops at 1 and the index is n - 1, since an unsigned n
        // counted down past 0 would wrap.
        for (size_t n = pieces.size(); n >= 1; n--) prefixes.push_back(pieces[n - 1] + ".");
    }
    prefixes.push_back("");
    for (const std::string& prefix : prefixes) {
        if (find(prefix + name, msg, en)) return;
    }
}

// Sets Msg or EnumType on each field that isn't a scalar, and InMsg and OutMsg on each rpc. It
// stops at the first error, so the links are complete only when it returns none. The writer and
// Descriptor follow them without further tests.
support::Error gen::resolve() {
    support::Error failure;
    each(*f, [&](Message& m) {
        // A return leaves this one visit, not the walk, so messages after a failure have to be
        // skipped here.
        if (failure) return;
        std::map<int64_t, std::string> numbers;
        std::set<std::string> names;
        for (Field& fl : m.Fields) {
            if (auto it = numbers.find(fl.Number); it != numbers.end()) {
                failure = support::MakeError<Error>(
                    f->Name, fl.At,
                    support::Format("field number %d is used twice in %s (%s and %s)", fl.Number,
                                    m.Name, it->second, fl.Name));
                return;
            }
            if (names.contains(fl.Name)) {
                failure = support::MakeError<Error>(
                    f->Name, fl.At, support::Format("%s has two fields named %s", m.Name, fl.Name));
                return;
            }
            numbers.emplace(fl.Number, fl.Name);
            names.insert(fl.Name);
            // A scalar keeps its two pointers unset, and that is how valueType and typeOf tell it
            // from the rest.
            if (isScalar(fl.Type)) continue;
            // The search starts inside the message itself, so a nested type hides an outer one of
            // the same name.
            lookup(fl.Type, &m, fl.Msg, fl.EnumType);
            if (!fl.Msg && !fl.EnumType) {
                failure = support::MakeError<Error>(
                    f->Name, fl.At,
                    support::Format("unknown type %s (a message or enum of this file or one it "
                                    "imports)",
                                    fl.Type));
                return;
            }
        }
    });
    if (failure) return failure;
    for (Service& s : f->Services) {
        for (Method& rpc : s.Methods) {
            // An rpc takes messages only. If the name turns out to be an enum, the message pointer
            // stays null and the test below reports it as unknown.
            Enum* ignored = nullptr;
            lookup(rpc.In, nullptr, rpc.InMsg, ignored);
            lookup(rpc.Out, nullptr, rpc.OutMsg, ignored);
            if (!rpc.InMsg || !rpc.OutMsg) {
                return support::MakeError<Error>(
                    f->Name, Pos{0, 0},
                    support::Format("service %s: rpc %s: unknown message type %s", s.Name, rpc.Name,
                                    rpc.InMsg ? rpc.Out : rpc.In));
            }
        }
    }
    return {};
}

// Works in two rounds: first each name by itself, then the members of each obj against one
// another. Names at the top level of the text are left to checkDeclared.
support::Error gen::checkNames() const {
    support::Error failure;
    // Why the name can't stand in the generated code, or empty when it can.
    auto unusable = [](std::string_view name, bool escaped) -> std::string {
        if (!plainName(name)) return "only ASCII letters, digits and _ make a name";
        if (escaped) return "";
        if (keyword(name)) return "it is a keyword";
        if (ir::Startup().IsReserved(name)) return "it is a built-in name";
        return "";
    };
    // name is what the proto file says and as is what the code would declare; where they differ,
    // the error shows both. escaped means that the name gets a prefix or a suffix, or is cured by
    // fieldName, so only its characters are tested.
    auto check = [&](Pos at, std::string_view kind, std::string_view name, std::string_view as,
                     bool escaped) {
        if (failure) return;
        std::string why = unusable(as, escaped);
        if (why.empty()) return;
        if (as != name) why = support::Format("it gives %s, and %s", as, why);
        failure = support::MakeError<Error>(
            f->Name, at, support::Format("%s %s can't be a name in Mivo: %s", kind, name, why));
    };
    each(*f, [&](Message& m) {
        check(m.At, "message", m.Name, objName(m), false);
        for (const Field& fl : m.Fields) check(fl.At, "field", fl.Name, fl.Name, true);
    });
    eachEnum(*f, [&](Enum& e) {
        check(e.At, "enum", e.Name, e.Name, true);
        const std::string prefix = upper(e.Full) + "_";
        for (const EnumValue& v : e.Values) {
            check(v.At, "enum value", v.Name, v.Name, true);
            // A value gets its enum's name in front unless it has it already: in Color, both RED
            // and COLOR_RED give COLOR_RED.
            check(v.At, "enum value", v.Name, v.Name.starts_with(prefix) ? v.Name : prefix + v.Name,
                  true);
        }
    });
    for (const Service& s : f->Services) {
        check(s.At, "service", s.Name, s.Name, true);
        for (const Method& m : s.Methods) {
            check(m.At, "rpc", m.Name, m.Name, true);
            check(m.At, "rpc", m.Name, methodName(m.Name), false);
            // init isn't in kKeywords, so methodName adds no "_" to it, and it has to be refused
            // here.
            if (!failure && methodName(m.Name) == "init") {
                failure = support::MakeError<Error>(
                    f->Name, m.At,
                    support::Format("rpc %s can't be a name in Mivo: it gives init, the method "
                                    "that makes an object",
                                    m.Name));
            }
        }
    }
    if (failure) return failure;
    // The members of one obj: a message's fields beside its two methods, and a client's
    // connection beside its methods.
    each(*f, [&](Message& m) {
        if (failure) return;
        std::map<std::string, std::string> members = {{"encode", "encode"}, {"decode", "decode"}};
        for (const Field& fl : m.Fields) {
            // The key is the Mivo name and the value the proto name. Fields encode and encode_
            // differ in the proto file but both give encode_. emplace keeps the earlier entry, so
            // the error can name both.
            auto [it, fresh] = members.emplace(fieldName(fl.Name), fl.Name);
            if (fresh) continue;
            failure = support::MakeError<Error>(
                f->Name, fl.At,
                support::Format("%s has two fields named %s in Mivo (%s and %s)", m.Name, it->first,
                                it->second, fl.Name));
        }
    });
    for (const Service& s : f->Services) {
        if (failure) break;
        // The client obj holds its connection as conn, so an rpc named Conn would clash with it.
        // GetUser beside get_user is caught in the same way.
        std::map<std::string, std::string> members = {{"conn", "the connection"}};
        for (const Method& m : s.Methods) {
            auto [it, fresh] = members.emplace(methodName(m.Name), m.Name);
            if (fresh) continue;
            failure = support::MakeError<Error>(
                f->Name, m.At,
                support::Format("service %s has two methods named %s in Mivo (%s and %s)", s.Name,
                                it->first, it->second, m.Name));
            break;
        }
    }
    return failure;
}

// Compares first the names worked out from the proto file, then the declarations really present in
// b. The second pass also covers the support text and the helpers, whose names aren't in from. It
// needs the finished text, so file must have run.
support::Error gen::checkDeclared() const {
    struct origin {
        std::string kind, name;
        Pos at;
    };
    std::map<std::string, origin> from;
    support::Error failure;
    auto twice = [&](const origin& o, const std::string& name) {
        return support::MakeError<Error>(
            f->Name, o.at,
            support::Format("%s %s gives %s, a name the generated code declares twice", o.kind,
                            o.name, name));
    };
    auto add = [&](const std::string& declared, std::string_view kind, const std::string& name,
                   Pos at) {
        const origin o{std::string(kind), name, at};
        // The first owner of a name stays in the map; the later one is blamed, and only the first
        // clash is kept.
        if (!from.emplace(declared, o).second && !failure) failure = twice(o, declared);
    };
    each(*f, [&](Message& m) {
        const std::string o = objName(m);
        // A message takes three top-level names: its obj and the two functions that its encode and
        // decode methods call.
        for (const std::string& n : {o, "pb_put_" + o, "pb_get_" + o})
            add(n, "message", m.Name, m.At);
    });
    eachEnum(*f, [&](Enum& e) {
        const std::string prefix = upper(e.Full) + "_";
        for (const EnumValue& v : e.Values) {
            add(v.Name.starts_with(prefix) ? v.Name : prefix + v.Name, "enum value", v.Name, v.At);
        }
    });
    for (const Service& s : f->Services) {
        for (const std::string& n :
             {s.Name + "Client", s.Name + "Server", snake(s.Name) + "_routes"}) {
            add(n, "service", s.Name, s.At);
        }
        for (const Method& m : s.Methods) {
            const std::string base = s.Name + "_" + m.Name;
            // These names are counted only for a streaming rpc: one for the rpc itself, one for
            // each direction that streams.
            if (m.InStream || m.OutStream) add(base, "rpc", m.Name, m.At);
            if (m.InStream) add(base + "In", "rpc", m.Name, m.At);
            if (m.OutStream) add(base + "Out", "rpc", m.Name, m.At);
        }
    }
    if (failure) return failure;
    for (std::string_view local : kLocalNames) {
        if (auto it = from.find(std::string(local)); it != from.end()) {
            return support::MakeError<Error>(
                f->Name, it->second.at,
                support::Format("%s %s gives %s, a name the generated code gives its own variables",
                                it->second.kind, it->second.name, it->first));
        }
    }
    // The words that begin a declaration at the top of the text.
    static constexpr std::string_view kDeclare[] = {"pub obj ",  "obj ",  "pub fn ",    "fn ",
                                                    "pub lock ", "lock ", "pub trait ", "trait "};
    std::set<std::string> seen;
    size_t start = 0;
    // The words are matched at the very start of a line, so indented members and comments don't
    // count as declarations.
    while (start < b.size()) {
        size_t end = b.find('\n', start);
        if (end == std::string::npos) end = b.size();
        const std::string_view text = std::string_view(b).substr(start, end - start);
        start = end + 1;
        for (std::string_view word : kDeclare) {
            if (!text.starts_with(word)) continue;
            std::string_view rest = text.substr(word.size());
            // Measures the name up to the first character that can't be part of one. The "a" put
            // before each character lets a digit pass plainName, which refuses it in front: in
            // "pub lock COLOR_2: int" the name is COLOR_2.
            size_t n = 0;
            while (n < rest.size() && plainName(std::string("a") + rest[n])) n++;
            const std::string name(rest.substr(0, n));
            if (seen.insert(name).second) break;
            const auto it = from.find(name);
            // A name that came from no message, enum or service belongs to the fixed text, so the
            // file itself is named, with no position.
            return twice(it == from.end() ? origin{"file", f->Name, Pos{}} : it->second, name);
        }
    }
    return {};
}

// Gives each imported file a module name that compiles: the file's base name where that is
// a free name of the language, else a name made from it.
void gen::importNames() {
    // Everything an import's name could clash with: the declarations of this file, then the local
    // names, and each import's name once it is chosen.
    std::set<std::string> used;
    each(*f, [&](Message& m) { used.insert(objName(m)); });
    for (const Service& s : f->Services) {
        used.insert(s.Name + "Client");
        used.insert(s.Name + "Server");
        used.insert(snake(s.Name) + "_routes");
    }
    used.insert("proto_files");
    for (auto local : kLocalNames) used.emplace(local);
    eachEnum(*f, [&](Enum& e) {
        const std::string prefix = upper(e.Full) + "_";
        for (const EnumValue& v : e.Values) {
            used.insert(v.Name.starts_with(prefix) ? v.Name : prefix + v.Name);
        }
    });
    for (const Service& s : f->Services) {
        for (const Method& m : s.Methods) {
            // All three forms are kept free for each rpc, streaming or not. At worst an import
            // gets a longer name than it needed.
            used.insert(s.Name + "_" + m.Name);
            used.insert(s.Name + "_" + m.Name + "In");
            used.insert(s.Name + "_" + m.Name + "Out");
        }
    }
    for (const std::string& imp : f->Imports) {
        auto it = files.find(imp);
        // modules is keyed by the File and not by the import's text, so two paths that lead to the
        // same File share one name.
        if (it == files.end() || modules.contains(it->second.get())) continue;
        const std::string base = stripProto(lastElement(imp));
        // Names starting with "pb_" are refused too, as the generated functions use that prefix.
        auto free = [&](const std::string& name) {
            return plainName(name) && !keyword(name) && !ir::Startup().IsReserved(name) &&
                   !name.starts_with("pb_") && !used.contains(name);
        };
        std::string name = base;
        if (!free(name)) {
            std::string stem;
            // Builds a stem of allowed characters, byte by byte: my-types gives my_types.
            for (char c : base) {
                const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '_';
                stem += ok ? c : '_';
            }
            if (stem.empty() || (stem[0] >= '0' && stem[0] <= '9') || stem.starts_with("pb_")) {
                // A stem can't begin with a digit or with "pb_", and no number at the end would
                // cure that: 3d becomes m_3d.
                stem = "m_" + stem;
            }
            name = stem;
            // Counts from 2 until a name is free. A base that is a keyword passes through here as
            // well: return gives return_2.
            for (int n = 2; !free(name); n++) name = stem + "_" + std::to_string(n);
        }
        // Claimed at once, so that a later import with the same base name gets another one.
        used.insert(name);
        modules.emplace(it->second.get(), name);
    }
}

// Writes the obj with its fields and the methods encode and decode. Both are thin: the work is in
// the functions pb_put_ and pb_get_ followed by the obj's name, so the names written here must
// match the ones encoder and decoder declare.
void gen::message(const Message& m) {
    comment(0, m.Comment);
    const std::string o = objName(m);
    line(0, "pub obj " + o + " {");
    for (const Field& fl : m.Fields) {
        comment(1, fl.Comment);
        const typed t = mivoType(fl);
        std::string trailer;
        // The field's type is only int, so the comment tells a reader which constants belong to
        // it.
        if (fl.EnumType) {
            trailer =
                support::Format(" // %s: %s_...", fl.EnumType->Full, upper(fl.EnumType->Full));
        } else if (!fl.Oneof.empty()) {
            trailer = support::Format(" // oneof %s: only one of them is sent", fl.Oneof);
        }
        if (!t.def.empty()) {
            line(1, support::Format("%s: %s = %s%s", fieldName(fl.Name), t.type, t.def, trailer));
        } else {
            line(1, support::Format("%s: %s%s", fieldName(fl.Name), t.type, trailer));
        }
    }
    if (!m.Fields.empty()) line(0, "");
    line(1, "// encode gives the message in protobuf's binary form.");
    line(1, "fn encode(): [byte] {");
    line(2, "b: buffer = buffer()");
    line(2, "pb_put_" + o + "(self, b)");
    line(2, "data: [byte] = b.read()");
    line(2, "return data");
    line(1, "}");
    line(0, "");
    line(1, "// decode reads the message from protobuf's binary form into this");
    line(1, "// object (a new one: the fields the data has are set). Data that");
    line(1, "// isn't such a message raises error 100.");
    line(1, "fn decode(data: [byte]) {");
    line(2, "b: buffer = buffer(data)");
    line(2, "err: error = nil");
    line(2, "try err {");
    line(3, "pb_get_" + o + "(self, b, len(data), 1)");
    line(2, "}");
    // The generated decode promises error 100. Any other error raised while reading is wrapped in
    // one with that code; an error that has it already is thrown on unchanged.
    line(2, "if err != nil && err.code != 100 {");
    line(3, "throw error(100, \"invalid protobuf data for " + m.Name + ": ${err.message}\")");
    line(2, "}");
    line(2, "if err != nil {");
    line(3, "throw err");
    line(2, "}");
    line(1, "}");
    line(0, "}");
    line(0, "");
}

// Writes the whole text from top to bottom: header, imports, enum constants, objs, services,
// proto_files, then the encoders and decoders, the support text and the helpers.
void gen::file() {
    const std::string last = lastElement(f->Name);
    line(0,
         support::Format("// Generated by mivo proto from %s. Don't change it: change %s and run",
                         last, last));
    line(0, support::Format("// mivo proto %s again.", f->Name));
    if (!f->Comment.empty()) {
        line(0, "//");
        comment(0, f->Comment);
    }
    line(0, "");
    // Must come before the import lines and the types, since both use the names it picks.
    importNames();
    if (!f->Imports.empty()) {
        std::set<const File*> written;
        for (const std::string& imp : f->Imports) {
            auto it = files.find(imp);
            const File* target = it == files.end() ? nullptr : it->second.get();
            // Two imports that lead to the same File give one import line. An import missing from
            // files is still written, by its path alone.
            if (target && !written.insert(target).second) continue;
            std::string path = relativeTo(f->Name, stripProto(imp));
            std::string base = lastElement(path);
            // The loader takes a final .mivo as the extension it would add.
            if (path.ends_with(".mivo")) {
                base.resize(base.size() - 5);
                path += ".mivo";
            }
            std::string text = "import " + mivoQuote(path);
            if (target) {
                const std::string& name = modules.at(target);
                // base is the name the import would have by itself, so "as" is written only when
                // importNames had to choose another.
                if (name != base) text += " as " + name;
            }
            line(0, text);
        }
        line(0, "");
    }
    eachEnum(*f, [&](Enum& e) {
        if (e.Comment.empty()) {
            line(0, "// " + e.Full);
        } else {
            comment(0, e.Comment);
        }
        const std::string prefix = upper(e.Full) + "_";
        for (const EnumValue& v : e.Values) {
            comment(0, v.Comment);
            const std::string name = v.Name.starts_with(prefix) ? v.Name : prefix + v.Name;
            line(0, support::Format("pub lock %s: int = %d", name, v.Number));
        }
        line(0, "");
    });
    each(*f, [&](Message& m) { message(m); });
    for (const Service& s : f->Services) service(s);
    line(0, support::Format(
                "// proto_files are the descriptors of %s and the files it imports, for", last));
    line(0, "// grpc.reflection: what tools like grpcurl read to know the services.");
    line(0, "pub fn proto_files(): [[byte]] {");
    // The descriptor is arbitrary bytes, which a string literal can't hold as they are, so it is
    // embedded as base64 and decoded when proto_files is called.
    line(1, "mine: [byte] = " + mivoQuote(base64(Descriptor(*f))) + ".unbase64()");
    line(1, "files: [[byte]] = [mine]");
    for (const std::string& imp : f->Imports) {
        auto it = files.find(imp);
        if (it == files.end()) continue;
        // Calls proto_files in the imported module, so each import must itself be a generated file
        // that has this function.
        line(1, module(it->second.get()) + "proto_files().walk(f) {");
        line(2, "files[] = f");
        line(1, "}");
    }
    line(1, "return files");
    line(0, "}");
    line(0, "");
    each(*f, [&](Message& m) {
        encoder(m);
        decoder(m);
    });
    b += SupportText("wire.mivo");
    // need starts empty and holds the keys of the helpers that the text written so far calls for,
    // so this has to stay the last step.
    for (const std::string& key : need) {
        b += '\n';
        b += helper(key);
    }
}

// Changes file: resolve stores pointers into it and into the files of all, so those must live as
// long as the links are used. The first error ends the run, and no partial text is returned.
support::Result<std::string> Generate(File& file,
                                      const std::map<std::string, std::shared_ptr<File>>& all) {
    gen g{&file, all, {}, {}, {}};
    if (auto err = g.resolve()) return err;
    if (auto err = g.checkNames()) return err;
    g.file();
    if (auto err = g.checkDeclared()) return err;
    return std::move(g.b);
}

}  // namespace mivo::proto
