// The member lists of built-in types, offered by completion after a dot. Fixed tables, but for
// the lists and dates, whose details name their own type.
#include "ir/members.h"

#include <string_view>

#include "support/format.h"

namespace mivo::ir {

namespace {

struct member {
    std::string_view name;
    std::string_view detail;
};

constexpr member kStr[] = {
    {"upper", "upper(): str"},
    {"lower", "lower(): str"},
    {"trim", "trim(): str"},
    {"contains", "contains(text: str): bool"},
    {"starts", "starts(text: str): bool"},
    {"ends", "ends(text: str): bool"},
    {"index", "index(text: str): int"},
    {"split", "split([sep: str]): [str]"},
    {"chars", "chars(): [str]"},
    {"category", "category(): str, the Unicode category of its first character (Lu, Nd, ...)"},
    {"replace", "replace(old: str, new: str): str"},
    {"part", "part(start: int, end: int): str"},
    {"lpad", "lpad(width: int[, fill: str]): str"},
    {"rpad", "rpad(width: int[, fill: str]): str"},
    {"matches", "matches(pattern: str): bool (*, ?, [a-z], **)"},
    {"unhex", "unhex(): [byte] (or str, buffer)"},
    {"unbase64", "unbase64(): [byte] (or str, buffer)"},
    {"unbase64url", "unbase64url(): [byte] (or str, buffer)"},
};

constexpr member kBytes[] = {
    {"hex", "hex(): str"},
    {"base64", "base64(): str"},
    {"base64url", "base64url(): str"},
    {"gzip", "gzip(): [byte] (or str, buffer)"},
    {"gunzip", "gunzip(): [byte] (or str, buffer)"},
    {"deflate", "deflate(): [byte] (or str, buffer)"},
    {"inflate", "inflate(): [byte] (or str, buffer)"},
};

constexpr member kBuffer[] = {
    {"write", "write(value) / write(n: int, size: int)"},
    {"read", "read([n: int]): byte (or [byte], str, int, float)"},
    {"signed", "signed(size: int): int"},
    {"until", "until(stop: byte): [byte] (or str)"},
    {"skip", "skip(n: int)"},
    {"reset", "reset()"},
    {"position", "position(): int"},
    {"remaining", "remaining(): int"},
    {"big", "big()"},
    {"little", "little()"},
};

constexpr member kFloat[] = {
    {"round", "round([n: int]): float (rounded to n decimals, 0 if not given)"},
    {"decimals", "decimals(n: int): str (exactly n decimals)"},
    {"floor", "floor(): float"},
    {"ceil", "ceil(): float"},
    {"trunc", "trunc(): float"},
    {"sqrt", "sqrt(): float (the square root)"},
    {"exp", "exp(): float (e to the power)"},
    {"log", "log(): float (the natural logarithm)"},
    {"sin", "sin(): float (of radians)"},
    {"cos", "cos(): float (of radians)"},
    {"pow", "pow(y: float): float (to the power y)"},
};

constexpr member kFile[] = {
    {"read", "read(): str (or [str], [byte], buffer)"},
    {"write", "write(value)"},
    {"add", "add(line: str)"},
    {"exists", "exists(): bool"},
    {"delete", "delete()"},
    {"size", "size(): int"},
    {"open", "open(): handle"},
    {"name", "name(): str (report.csv)"},
    {"ext", "ext(): str (csv)"},
    {"folder", "folder(): folder (the one it is in)"},
    {"copy", "copy(to: file or folder) (replaces a file there)"},
    {"move", "move(to: file or folder) (replaces a file there)"},
    {"modified",
     "modified([when: datetime]): datetime (when it last changed; with a datetime, sets it)"},
    {"mode", "mode([bits: str]): str (permission bits, \"755\"; with bits, sets them)"},
};

constexpr member kFolder[] = {
    {"make", "make() (and the folders above it)"},
    {"exists", "exists(): bool"},
    {"delete", "delete() (an empty folder)"},
    {"files", "files(): [file]"},
    {"folders", "folders(): [folder]"},
    {"file", "file(name: str): file"},
    {"find", "find(pattern: str): [file] (*, ?, [a-z], ** for any folders)"},
    {"folder", "folder([name: str]): folder (one in it; without a name, the one it is in)"},
    {"name", "name(): str"},
    {"clear", "clear() (deletes all in it; keeps the folder)"},
    {"copy", "copy(to: folder) (its new path; nothing may be there)"},
    {"move", "move(to: folder) (its new path; nothing may be there)"},
};

constexpr member kHandle[] = {
    {"read", "read(at: int, n: int): str (or [byte], buffer)"},
    {"map", "map(at: int, n: int): buffer"},
    {"write", "write(at: int, data)"},
    {"size", "size(): int"},
    {"cut", "cut(n: int)"},
    {"sync", "sync()"},
    {"share", "share(at: int, n: int): bool"},
    {"own", "own(at: int, n: int): bool"},
    {"release", "release(at: int, n: int)"},
    {"close", "close()"},
};

constexpr member kTcp[] = {
    {"write", "write(data: str or [byte] or buffer)"},
    {"read", "read([n: int]): str (or [byte], buffer)"},
    {"line", "line(): str"},
    {"timeout", "timeout(seconds: float)"},
    {"peer", "peer(): str"},
    {"secure", "secure(host: str)"},
    {"insecure", "insecure()"},
    {"trust", "trust(path: str)"},
    {"pin", "pin(key: str)"},
    {"close", "close()"},
};

constexpr member kProcess[] = {
    {"write", "write(data: str or [byte] or buffer): to its stdin"},
    {"read", "read([n: int]): str (or [byte], buffer), from its stdout"},
    {"line", "line(): str, its next line"},
    {"timeout", "timeout(seconds: float)"},
    {"close", "close(): its stdin ends"},
    {"wait", "wait(): int, its exit code"},
    {"kill", "kill()"},
};

constexpr member kVec[] = {
    {"dot", "dot(other: vec): float"},
    {"cosine", "cosine(other: vec): float"},
    {"norm", "norm(): float"},
    {"bytes", "bytes(): buffer"},
    {"add", "add(other: vec): vec (number by number)"},
    {"mul", "mul(other: vec): vec (number by number)"},
    {"plus", "plus(x: float): vec (x added to each)"},
    {"scale", "scale(x: float): vec (each times x)"},
    {"exp", "exp(): vec"},
    {"silu", "silu(): vec (x / (1 + e^-x))"},
    {"sum", "sum(): float"},
    {"max", "max(): float"},
    {"index", "index(x: float): int (where x first is, -1 if not)"},
    {"part", "part(i: int, j: int): vec"},
    {"join", "join(other: vec): vec"},
    {"rotate", "rotate(cos: vec, sin: vec, neox: bool): vec (RoPE)"},
};

template <size_t N>
void add(std::vector<Item>& out, const member (&table)[N]) {
    for (const member& m : table)
        out.push_back({std::string(m.name), "method", std::string(m.detail)});
}

void method(std::vector<Item>& out, std::string name, std::string detail) {
    out.push_back({std::move(name), "method", std::move(detail)});
}

}  // namespace

std::vector<Item> listItems(Type list) {
    const std::string l = support::Format("%s", list);
    const std::string e = support::Format("%s", list.Elem());
    std::vector<Item> out;
    method(out, "part", support::Format("part(start: int, end: int): %s", l));
    method(out, "walk", "walk(x) { ... }, walk(i, x) { ... }: each element (and its position)");
    method(out, "map", support::Format("map(change: fn(%s): type): [type]", e));
    method(out, "filter", support::Format("filter(keep: fn(%s): bool): %s", e, l));
    const Type el = list.Elem();
    const bool plainSort = el == TypeInt || el == TypeByte || el == TypeStr || el == TypeFloat;
    const std::pair<std::string_view, std::string> rest[] = {
        {"has", support::Format("has(x: %s): bool", e)},
        {"index", support::Format("index(x: %s): int", e)},
        {"sort", plainSort ? support::Format("sort(): %s", l)
                           : support::Format("sort(before: fn(%s, %s): bool): %s", e, e, l)},
        {"reverse", support::Format("reverse(): %s", l)},
        {"unique", support::Format("unique(): %s", l)},
        {"union", support::Format("union(other: %s): %s", l, l)},
        {"intersect", support::Format("intersect(other: %s): %s", l, l)},
        {"diff", support::Format("diff(other: %s): %s", l, l)},
        {"sum", support::Format("sum(): %s", e)},
        {"min", support::Format("min(): %s", e)},
        {"max", support::Format("max(): %s", e)},
        {"mean", "mean(): float"},
    };
    for (const auto& [name, detail] : rest) {
        if (listMethodFits(name, el)) method(out, std::string(name), detail);
    }
    return out;
}

std::vector<Item> dateItems(Type t) {
    const bool date = t == TypeDate;
    const bool time = t == TypeTime;
    const std::string d = support::Format("%s", t);
    std::vector<Item> out;
    // Which of date, time and datetime have each part and unit: d, t, both.
    const std::pair<std::string_view, char> parts[] = {
        {"year", 'd'},   {"month", 'd'}, {"day", 'd'},     {"hour", 't'},    {"minute", 't'},
        {"second", 't'}, {"milli", 't'}, {"weekday", 'd'}, {"yearday", 'd'},
    };
    auto has = [&](char which) { return !(date && which == 't') && !(time && which == 'd'); };
    for (const auto& [name, which] : parts) {
        if (has(which)) method(out, std::string(name), std::string(name) + "(): int");
    }
    const std::pair<std::string_view, char> units[] = {
        {"years", 'd'}, {"months", 'd'},  {"weeks", 'd'},   {"days", 'd'},
        {"hours", 't'}, {"minutes", 't'}, {"seconds", 't'}, {"millis", 't'},
    };
    for (const auto& [name, which] : units) {
        if (has(which)) method(out, std::string(name), support::Format("%s(n: int): %s", name, d));
    }
    method(out, "format", "format(pattern: str): str");
    method(out, "until", support::Format("until(other: %s).<unit>(): int", d));
    method(out, "since", support::Format("since(other: %s).<unit>(): int", d));
    if (!time) {
        method(out, "first", support::Format("first(): %s", d));
        method(out, "last", support::Format("last(): %s", d));
        method(out, "leap", "leap(): bool");
        method(out, "weekend", "weekend(): bool");
        method(out, "past", "past(): bool");
        method(out, "future", "future(): bool");
    }
    if (date) method(out, "at", "at(t: time): datetime");
    if (t == TypeDatetime) {
        method(out, "date", "date(): date");
        method(out, "time", "time(): time");
    }
    return out;
}

std::vector<Item> builtinMembers(Type t) {
    std::vector<Item> out;
    if (t == TypeStr) {
        add(out, kStr);
        add(out, kBytes);
    } else if (t.IsList()) {
        out = listItems(t);
        if (t.Elem() == TypeStr) method(out, "join", "join(sep: str): str");
        if (t.Elem() == TypeByte) add(out, kBytes);
    } else if (t.IsMap()) {
        method(out, "walk",
               "walk(k, v) { ... }: each key and its value, in the order they were added");
    } else if (t.IsSet()) {
        const std::string s = support::Format("%s", t);
        method(out, "walk", "walk(x) { ... }: each element");
        for (const char* name : {"union", "intersect", "diff"}) {
            method(out, name, support::Format("%s(other: %s): %s", name, s, s));
        }
    } else if (t == TypeFloat) {
        add(out, kFloat);
    } else if (t == TypeError) {
        out.push_back({"code", "field", "code: int"});
        out.push_back({"message", "field", "message: str"});
    } else if (t == TypeFile) {
        add(out, kFile);
    } else if (t == TypeJSON) {
        method(out, "kind", "kind(): str");
        method(out, "pretty", "pretty(): str");
    } else if (t.IsDate()) {
        out = dateItems(t);
    } else if (t == TypeBuffer) {
        add(out, kBuffer);
        add(out, kBytes);
    } else if (t == TypeTCP) {
        add(out, kTcp);
    } else if (t == TypeHandle) {
        add(out, kHandle);
    } else if (t == TypeFolder) {
        add(out, kFolder);
    } else if (t == TypeProcess) {
        add(out, kProcess);
    } else if (t == TypeVec) {
        add(out, kVec);
    }
    return out;
}

}  // namespace mivo::ir
