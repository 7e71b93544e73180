// The methods of lists and sets. A set's union, intersect and diff are one instruction each; a
// list's methods are Mivo functions written from the templates below into lists.mivo, once per
// element type (or per function type for map and filter), and called like any function.
#include <string_view>

#include "ir/calls.h"
#include "ir/members.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

constexpr std::string_view kLists = "lists.mivo";

// In the templates, T__, F__ and R__ stand for the types passed to writeFuncs; KEEP, INb( and
// LESS( are gone before that, replaced by lowerList and sortMethod. sum starts from 0, so an empty
// list gives 0 and needs no failure like those of min, max and mean.
constexpr std::string_view kSum = R"(
fn sum_N__(items: [T__]): T__ {
    total: T__ = 0
    items.walk(x) {
        total = total + x
    }
    return total
}
)";

// The length check has to come before items[0], which does not exist in an empty list. The strict
// < keeps the first of equal elements.
constexpr std::string_view kMin = R"(
fn min_N__(items: [T__]): T__ {
    if len(items) == 0 {
        __fail(2, "min of an empty list")
    }
    best: T__ = items[0]
    items.walk(x) {
        if x < best {
            best = x
        }
    }
    return best
}
)";

constexpr std::string_view kMax = R"(
fn max_N__(items: [T__]): T__ {
    if len(items) == 0 {
        __fail(2, "max of an empty list")
    }
    best: T__ = items[0]
    items.walk(x) {
        if x > best {
            best = x
        }
    }
    return best
}
)";

// Each element becomes a float before it is added, so a list of ints keeps its fraction: [1, 2]
// gives 3.0 / 2.0 = 1.5. The length check keeps the last line from dividing by zero.
constexpr std::string_view kMean = R"(
fn mean_N__(items: [T__]): float {
    if len(items) == 0 {
        __fail(2, "mean of an empty list")
    }
    total: float = 0.0
    items.walk(x) {
        total = total + convert(x)
    }
    return total / convert(len(items))
}
)";

// A plain scan with == that stops at the first match. It builds no set, so it also serves floats,
// which the set-like methods do not take.
constexpr std::string_view kHas = R"(
fn has_N__(items: [T__], x: T__): bool {
    i: int = 0
    n: int = len(items)
    while i < n {
        if items[i] == x {
            return true
        }
        i = i + 1
    }
    return false
}
)";

// Gives the first match, so 7 in [4, 7, 7] gives 1, and -1 when there is none; 0 is a valid find.
constexpr std::string_view kIndex = R"(
fn index_N__(items: [T__], x: T__): int {
    i: int = 0
    n: int = len(items)
    while i < n {
        if items[i] == x {
            return i
        }
        i = i + 1
    }
    return -1
}
)";

constexpr std::string_view kReverse = R"(
fn reverse_N__(items: [T__]): [T__] {
    out: [T__] = []
    i: int = len(items) - 1
    while i >= 0 {
        out[] = items[i]
        i = i - 1
    }
    return out
}
)";

// seen answers whether x has come up before and out keeps the order of first appearance: [3, 1, 3,
// 2] gives [3, 1, 2]. Both must be filled together. Because seen is a set, the element type has to
// be one a set can hold, which family 1 checks.
constexpr std::string_view kUnique = R"(
fn unique_N__(items: [T__]): [T__] {
    seen: {T__} = {}
    out: [T__] = []
    items.walk(x) {
        if !has(seen, x) {
            seen[] = x
            out[] = x
        }
    }
    return out
}
)";

// Walks a and then b with one seen set, so repeats within a list go as well as those between the
// two: [2, 2, 1] and [1, 3] give [2, 1, 3].
constexpr std::string_view kUnion = R"(
fn union_N__(a: [T__], b: [T__]): [T__] {
    seen: {T__} = {}
    out: [T__] = []
    [a, b].walk(part) {
        part.walk(x) {
            if !has(seen, x) {
                seen[] = x
                out[] = x
            }
        }
    }
    return out
}
)";

// intersect keeps the elements of a that are in b, diff those that are not: KEEP names the
// function and INb( is has( or !has(.
constexpr std::string_view kKeep = R"(
fn KEEP_N__(a: [T__], b: [T__]): [T__] {
    other: {T__} = {}
    b.walk(x) {
        other[] = x
    }
    seen: {T__} = {}
    out: [T__] = []
    a.walk(x) {
        if INb(other, x) && !has(seen, x) {
            seen[] = x
            out[] = x
        }
    }
    return out
}
)";

// A stable bottom-up merge sort: runs of width 1, 2, 4 ... merged from a into b, then the two
// swap. An element is taken from the right run only when it comes strictly before.
constexpr std::string_view kSort = R"(
fn sort_N__(items: [T__]): [T__] {
    n: int = len(items)
    a: [T__] = items.part(0, n)
    b: [T__] = items.part(0, n)
    width: int = 1
    while width < n {
        lo: int = 0
        while lo < n {
            mid: int = lo + width
            if mid > n {
                mid = n
            }
            hi: int = mid + width
            if hi > n {
                hi = n
            }
            p: int = lo
            q: int = mid
            k: int = lo
            while k < hi {
                if q >= hi || (p < mid && !LESS(a[q], a[p])) {
                    b[k] = a[p]
                    p = p + 1
                } else {
                    b[k] = a[q]
                    q = q + 1
                }
                k = k + 1
            }
            lo = hi
        }
        t: [T__] = a
        a = b
        b = t
        width = width * 2
    }
    return a
}
)";

constexpr std::string_view kMap = R"(
fn map_N__(items: [T__], change: F__): [R__] {
    out: [R__] = []
    items.walk(x) {
        out[] = change(x)
    }
    return out
}
)";

constexpr std::string_view kFilter = R"(
fn filter_N__(items: [T__], keep: F__): [T__] {
    out: [T__] = []
    items.walk(x) {
        if keep(x) {
            out[] = x
        }
    }
    return out
}
)";

// A row ties a method name to its template. family does more than pick the accepted element types:
// in lowerList, 1 also means that the result, and the argument if there is one, is a list like the
// receiver, and 2 that the call is shielded, except for sum.
struct listMethodSpec {
    std::string_view name;
    std::string_view text;
    int args;
    int family;  // 0 has/index, 1 set-like, 2 numbers, 3 any element
};

// sort, map and filter are absent because sortMethod and lowerMap handle them. intersect and diff
// share kKeep, which lowerList fills in by name.
constexpr listMethodSpec kMethods[] = {
    {"has", kHas, 1, 0},       {"index", kIndex, 1, 0}, {"reverse", kReverse, 0, 3},
    {"unique", kUnique, 0, 1}, {"union", kUnion, 1, 1}, {"intersect", kKeep, 1, 1},
    {"diff", kKeep, 1, 1},     {"sum", kSum, 0, 2},     {"min", kMin, 0, 2},
    {"max", kMax, 0, 2},       {"mean", kMean, 0, 2},
};

// Indexed by family, so the order must follow the numbers in listMethodSpec. lowerList never shows
// the last text, since family 3 accepts every element type.
constexpr std::string_view kFamilyText[] = {
    "lists of numbers, bools and strs",
    "lists of ints, bytes, bools and strs (as sets do)",
    "lists of ints and floats",
    "lists",
};

const listMethodSpec* findMethod(std::string_view name) {
    for (const listMethodSpec& m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

bool fitsFamily(int family, Type e) {
    switch (family) {
        case 0:
            return e == TypeInt || e == TypeByte || e == TypeBool || e == TypeStr || e == TypeFloat;
        // These templates put elements in a set, so the test is the one for set keys and not a
        // list of types.
        case 1:
            return e.CanBeKey();
        case 2:
            return e == TypeInt || e == TypeFloat;
        default:
            return true;
    }
}

bool sortsAlone(Type e) {
    return e == TypeInt || e == TypeByte || e == TypeStr || e == TypeFloat;
}

}  // namespace

bool listMethodFits(std::string_view name, Type elem) {
    // These three have no row in kMethods. sort is accepted for every element type here, although
    // one outside sortsAlone needs a function; sortMethod reports that once it sees the arguments.
    if (name == "sort" || name == "map" || name == "filter") return true;
    const listMethodSpec* m = findMethod(name);
    return m != nullptr && fitsFamily(m->family, elem);
}

static support::Result<Type> sortMethod(gen& g, const ast::MethodCall* c, Type t, bool asStmt);

static support::Result<Type> lowerList(gen& g, const ast::MethodCall* c, Type t, Type,
                                       bool asStmt) {
    // sort has to leave here first: it has no row in kMethods, and the null from findMethod ends
    // in Faultf.
    if (c->Name == "sort") return sortMethod(g, c, t, asStmt);
    const listMethodSpec* m = findMethod(c->Name);
    if (m == nullptr) Faultf("no list method %s", c->Name);
    const std::string& name = c->Name;
    const Type e = t.Elem();
    const std::string x = describe(c->X);
    if (!fitsFamily(m->family, e)) {
        return Errorf(c->Pos, "%s works on %s; %s is %s", name, kFamilyText[m->family], x, An(t));
    }
    if (static_cast<int>(c->Args.size()) != m->args) {
        return Errorf(c->Pos, "%s takes %s, got %d", name, m->args == 0 ? "nothing" : "1 argument",
                      c->Args.size());
    }
    // Splits statement use into two messages: a method that gives a list gets a hint to assign it
    // back, xs = xs.reverse(), while has or sum is only told that its result is not used.
    const bool givesList = m->family == 1 || name == "reverse";
    if (asStmt && givesList) {
        return Errorf(c->Pos, "%s gives a new list and leaves %s as it is: write %s = %s.%s%s",
                      name, x, x, x, name, m->args == 0 ? "()" : "(...)");
    }
    if (asStmt) return Errorf(c->Pos, "the result of %s is not used", name);
    if (m->args == 1) {
        const Type want = m->family == 1 ? t : e;
        inferred a = g.infer(c->Args[0]);
        // An argument whose inference failed passes, so no mismatch is reported on top of its own
        // error. An int may stand for a float, but for a byte only if constInt accepts it as a
        // constant.
        const bool passes = a.err || a.t == OpenConvert || a.t == want ||
                            (want == TypeFloat && a.t == TypeInt) ||
                            (want == TypeByte && constInt(c->Args[0]).second);
        if (!passes) {
            return Errorf(ast::Start(c->Args[0]), "%s of %s needs %s, got %s", name, An(t),
                          An(want), a.t);
        }
    }
    std::string text(m->text);
    // KEEP_N__ becomes intersect_N__ or diff_N__, and INb(other, x) becomes has(other, x) or
    // !has(other, x). The replacement covers the opening bracket, so both sides must carry it.
    if (m->text == kKeep) {
        text = ReplaceText(std::move(text), "KEEP", name);
        text = ReplaceText(std::move(text), "INb(", name == "diff" ? "!has(" : "has(");
    }
    // The key tells the written functions apart, so it must name whatever changes the text. The
    // method name keeps intersect and diff separate although they share a template; has on [int]
    // gets the key "has int".
    const int64_t index = g.writeFuncs(std::string(kLists), support::Format("%s %s", name, e),
                                       std::move(text), {{"T__", e}});
    std::vector<const ast::Expr*> args{c->X};
    for (const ast::Expr* a : c->Args) args.push_back(a);
    // The empty-list errors of min, max and mean come out at the program's call.
    const bool shielded = m->family == 2 && name != "sum";
    return g.shieldedCall(index, args, c->Pos, shielded);
}

static support::Result<Type> sortMethod(gen& g, const ast::MethodCall* c, Type t, bool asStmt) {
    const Type e = t.Elem();
    const std::string x = describe(c->X);
    if (c->Args.size() > 1) {
        return Errorf(c->Pos,
                      "sort takes nothing, or a function that says which element comes first, got "
                      "%d arguments",
                      c->Args.size());
    }
    const Type before = FuncOf({e, e}, TypeBool);
    if (c->Args.empty() && !sortsAlone(e)) {
        const std::string es = support::Format("%s", e);
        return Errorf(c->Pos,
                      "sort of %s needs a function that says which comes first, %s: write fn "
                      "first(a: %s, b: %s): bool { ... }, then %s.sort(first)",
                      An(t), before, es, es, x);
    }
    if (asStmt) {
        return Errorf(c->Pos, "sort gives a new list and leaves %s as it is: write %s = %s.sort%s",
                      x, x, x, c->Args.empty() ? "()" : "(...)");
    }
    std::string text(kSort);
    std::string key;
    std::unordered_map<std::string, Type> types{{"T__", e}};
    if (!c->Args.empty()) {
        lambdaHintT hint;
        hint.params = std::vector<Type>{e, e};
        hint.result = TypeBool;
        inferred f = g.inferFixed(c->Args[0], &hint);
        if (f.err) return f.err;
        if (f.t != before) {
            return Errorf(ast::Start(c->Args[0]),
                          "sort of %s needs a function that says whether its first argument "
                          "comes before its second, %s, got %s",
                          An(t), before, f.t);
        }
        // After both replacements the merge asks !before(a[q], a[p]): the right element is taken
        // only if the function puts it first, and a false for equal elements keeps the left one,
        // hence the order of equals.
        text = ReplaceText(std::move(text), "(items: [T__])", "(items: [T__], before: F__)", false);
        text = ReplaceText(std::move(text), "LESS(", "before(");
        // The function is a parameter and not part of the text, so sorts of [int] by different
        // functions share the key "sort by int". The word by keeps it apart from "sort int", whose
        // text differs.
        key = support::Format("sort by %s", e);
        types.emplace("F__", before);
    } else {
        if (e == TypeStr) {
            text = ReplaceText(std::move(text), "LESS(", "__less(");
        } else {
            // The search text takes in the ! so that the new brackets enclose the comparison:
            // !(a[q] < a[p]). It must match the template to the letter, or LESS( would be left in
            // the text.
            text = ReplaceText(std::move(text), "!LESS(a[q], a[p])", "!(a[q] < a[p])");
        }
        key = support::Format("sort %s", e);
    }
    const int64_t index = g.writeFuncs(std::string(kLists), key, std::move(text), types);
    // The interpreter runs a sort without a function natively, with the template's algorithm;
    // built programs run the text.
    if (c->Args.empty()) g.p->Funcs.at(index).Fast = true;
    std::vector<const ast::Expr*> args{c->X};
    for (const ast::Expr* a : c->Args) args.push_back(a);
    return g.shieldedCall(index, args, c->Pos, !c->Args.empty());
}

static support::Result<Type> lowerMap(gen& g, const ast::MethodCall* c, Type t, Type, bool asStmt) {
    const std::string& name = c->Name;
    const bool isMap = name == "map";
    const Type e = t.Elem();
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "%s takes %s; got %d arguments", name,
                      isMap ? "a function that gives the new element for each one: nums.map(fn(n) "
                              "=> n * 2)"
                            : "a function that says which elements to keep: nums.filter(fn(n) => "
                              "n > 0)",
                      c->Args.size());
    }
    lambdaHintT hint;
    hint.params = std::vector<Type>{e};
    if (!isMap) hint.result = TypeBool;
    inferred f = g.inferFixed(c->Args[0], &hint);
    if (f.err) return f.err;
    Type result = t;
    if (isMap) {
        // IsFunc comes first because the other tests read Sig(). A function that gives no value,
        // or whose result type has a negative number, has no element type to offer.
        const bool ok = f.t.IsFunc() && f.t.Sig().Params.size() == 1 && f.t.Sig().Params[0] == e &&
                        f.t.Sig().Result != NoValue && f.t.Sig().Result.n >= 0;
        if (!ok) {
            return Errorf(ast::Start(c->Args[0]),
                          "map needs a function that takes %s and gives the new element, fn(x: "
                          "%s): type, got %s",
                          An(e), e, f.t);
        }
        result = ListOf(f.t.Sig().Result);
    } else if (f.t != FuncOf({e}, TypeBool)) {
        return Errorf(ast::Start(c->Args[0]),
                      "filter needs a function that says whether to keep an element, fn(x: %s): "
                      "bool, got %s",
                      e, f.t);
    }
    // The message declares a new variable, out, instead of assigning back, since map may change
    // the element type: [int] through a function giving str needs out: [str].
    if (asStmt) {
        const std::string x = describe(c->X);
        return Errorf(c->Pos,
                      "%s gives a new list and leaves %s as it is: use its result, out: %s = "
                      "%s.%s(...)",
                      name, x, result, x, name);
    }
    std::unordered_map<std::string, Type> types{{"T__", e}, {"F__", f.t}};
    if (isMap) types.emplace("R__", f.t.Sig().Result);
    // The number of the function type is enough for a key: fn(int): str fixes both T__ and R__,
    // and fn(int): float is another type.
    const int64_t index = g.writeFuncs(std::string(kLists), support::Format("%s %d", name, f.t.n),
                                       std::string(isMap ? kMap : kFilter), types);
    return g.shieldedCall(index, {c->X, c->Args[0]}, c->Pos, true);
}

static support::Result<Type> lowerSet(gen& g, const ast::MethodCall* c, Type t, Type, bool asStmt) {
    const std::string& name = c->Name;
    if (c->Args.size() != 1) {
        return Errorf(c->Pos, "%s takes 1 argument (another set), got %d", name, c->Args.size());
    }
    if (asStmt) {
        const std::string x = describe(c->X);
        return Errorf(c->Pos, "%s gives a new set and leaves %s as it is: write %s = %s.%s(...)",
                      name, x, x, x, name);
    }
    // The receiver is lowered before the argument, and the order matters: a.diff(b) is not
    // b.diff(a).
    if (auto r = g.value(c->X, NoType); !r) return r;
    auto a = g.value(c->Args[0], t);
    if (!a) return a;
    if (a.value() != t) {
        return Errorf(ast::Start(c->Args[0]), "%s needs another %s, got %s", name, t, a.value());
    }
    const Op op = name == "union" ? SET_UNION : name == "intersect" ? SET_INTERSECT : SET_DIFF;
    g.emit(op, 0, t);
    return t;
}

static support::Result<Type> lowerPart(gen& g, const ast::MethodCall* c, Type t, Type,
                                       bool asStmt) {
    if (c->Args.size() != 2) {
        return Errorf(c->Pos,
                      "part expects 2 arguments (where the part starts, and where it ends), got %d",
                      c->Args.size());
    }
    if (asStmt) return Errorf(c->Pos, "the result of part is not used");
    auto r = g.value(c->X, NoType);
    if (!r) return r;
    const char* which[] = {"start", "end"};
    // Start is lowered before end, after the list itself. Only the types are checked here, not the
    // values; LIST_PART is given the position of the call.
    for (size_t k = 0; k < 2; k++) {
        auto vt = g.value(c->Args[k], TypeInt);
        if (!vt) return vt;
        if (vt.value() != TypeInt) {
            return Errorf(ast::Start(c->Args[k]), "the %s of part must be an int, got %s", which[k],
                          vt.value());
        }
    }
    g.emit(LIST_PART, g.at(c->Pos), 0, t);
    return t;
}

namespace {

inferred inferSame(gen&, const ast::MethodCall*, Type t) {
    return {t, false, {}};
}
inferred inferElem(gen&, const ast::MethodCall*, Type t) {
    return {t.Elem(), false, {}};
}

// A map's result is the list of what its function gives, once the function's type is known.
inferred inferMap(gen& g, const ast::MethodCall* c, Type t) {
    // With a wrong number of arguments there is no single function to look at, so the name alone
    // gives a type and lowerMap reports the count.
    if (c->Args.size() != 1) return GuessByName(c->Name);
    lambdaHintT hint;
    hint.params = std::vector<Type>{t.Elem()};
    inferred f = g.inferArg(c->Args[0], hint);
    if (f.err) return f;
    if (!f.t.IsFunc() || f.t.Sig().Result.n < 0) return {NoType, false, {}};
    return {ListOf(f.t.Sig().Result), false, {}};
}

// A row states its result type either as a fixed gives or through an infer function. union,
// intersect and diff appear twice, once per receiver, because lists are lowered to a template call
// and sets to an instruction.
constexpr BuiltinCall kListCalls[] = {
    {.recv = Receiver::List, .name = "map", .infer = inferMap, .lower = lowerMap},
    {.recv = Receiver::List, .name = "filter", .infer = inferSame, .lower = lowerMap},
    {.recv = Receiver::List, .name = "part", .infer = inferSame, .lower = lowerPart},
    {.recv = Receiver::List, .name = "has", .gives = TypeBool, .lower = lowerList},
    {.recv = Receiver::List, .name = "index", .gives = TypeInt, .lower = lowerList},
    {.recv = Receiver::List, .name = "sum", .infer = inferElem, .lower = lowerList},
    {.recv = Receiver::List, .name = "min", .infer = inferElem, .lower = lowerList},
    {.recv = Receiver::List, .name = "max", .infer = inferElem, .lower = lowerList},
    {.recv = Receiver::List, .name = "mean", .gives = TypeFloat, .lower = lowerList},
    {.recv = Receiver::List, .name = "sort", .infer = inferSame, .lower = lowerList},
    {.recv = Receiver::List, .name = "reverse", .infer = inferSame, .lower = lowerList},
    {.recv = Receiver::List, .name = "unique", .infer = inferSame, .lower = lowerList},
    {.recv = Receiver::List, .name = "union", .infer = inferSame, .lower = lowerList},
    {.recv = Receiver::List, .name = "intersect", .infer = inferSame, .lower = lowerList},
    {.recv = Receiver::List, .name = "diff", .infer = inferSame, .lower = lowerList},
    {.recv = Receiver::Set, .name = "union", .infer = inferSame, .lower = lowerSet},
    {.recv = Receiver::Set, .name = "intersect", .infer = inferSame, .lower = lowerSet},
    {.recv = Receiver::Set, .name = "diff", .infer = inferSame, .lower = lowerSet},
};

}  // namespace

constinit const std::span<const BuiltinCall> ListCalls = kListCalls;

}  // namespace mivo::ir
