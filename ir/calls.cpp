// The index of the built-in calls: the rows of every domain, found by module or receiver kind
// and name. It is built on first use, from spans that are constant-initialized, so nothing
// depends on the order in which files are initialized.
#include "ir/calls.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace mivo::ir {

namespace {

// The table holds the addresses of the spans, not copies of them: the spans are defined in other
// files, so their contents can't be read in a constant expression here, but their addresses can.
#define MIVO_CALLS_OF(Name) &Name##Calls,
constexpr const std::span<const BuiltinCall>* kDomains[] = {MIVO_CALL_DOMAINS(MIVO_CALLS_OF)};
#undef MIVO_CALLS_OF

// A module's rows are keyed "m" module, a kind's "r" and the kind's number; then the name.
std::string keyOf(std::string_view module, Receiver r, std::string_view name) {
    // The kind's number counts only when the module is empty. The method upper of a str (Str is 2)
    // is keyed "r2.upper", the function int of random "mrandom.int", and a row for every other
    // name of a str "r2.".
    std::string key = module.empty() ? "r" + std::to_string(static_cast<int>(r)) : "m";
    key += module;
    key += '.';
    key += name;
    return key;
}

// The pointers in byKey lead into rows, so rows must not grow or be reallocated once byKey is
// filled, and a copy of the struct would still point into the original's rows.
struct callIndex {
    std::vector<BuiltinCall> rows;
    std::unordered_map<std::string, const BuiltinCall*> byKey;
};

const callIndex& index() {
    static const callIndex built = [] {
        callIndex ix;
        for (auto domain : kDomains) {
            for (const BuiltinCall& row : *domain) ix.rows.push_back(row);
        }
        // A second loop, since push_back may move the rows while the first one runs, which would
        // leave earlier pointers dangling.
        for (const BuiltinCall& row : ix.rows) {
            // emplace keeps the first row of a key; a later row with the same key stays in rows
            // but find can't reach it.
            ix.byKey.emplace(keyOf(row.module, row.recv, row.name), &row);
        }
        // Returning by move or in place keeps the vector's buffer, so the pointers stay valid.
        return ix;
    }();
    return built;
}

// A row refused here counts as absent, so find goes on to the row for every other name.
bool applies(const BuiltinCall* row, Type recv, bool inLibrary) {
    if (row == nullptr) return false;
    if (row->where == Where::ProgramOnly && inLibrary) return false;
    if (row->where == Where::LibraryOnly && !inLibrary) return false;
    return row->takes == nullptr || row->takes(recv);
}

const BuiltinCall* find(std::string_view module, Receiver r, std::string_view name, Type recv,
                        bool inLibrary) {
    const auto& byKey = index().byKey;
    // The exact name goes first, then the empty name. For html.parse inside a library both rows
    // are refused by their where, and the result is null.
    for (std::string_view n : {name, std::string_view()}) {
        auto it = byKey.find(keyOf(module, r, n));
        if (it != byKey.end() && applies(it->second, recv, inLibrary)) return it->second;
    }
    return nullptr;
}

}  // namespace

Receiver ReceiverOf(Type t) {
    if (t == TypeStr) return Receiver::Str;
    if (t.IsList()) return Receiver::List;
    if (t.IsSet()) return Receiver::Set;
    if (t.IsTrait()) return Receiver::Trait;
    if (t.IsObj()) return Receiver::Obj;
    if (t == TypeFloat) return Receiver::Float;
    if (t == TypeFile) return Receiver::File;
    if (t.IsDate()) return Receiver::Date;
    if (t == TypeFolder) return Receiver::Folder;
    if (t == TypeJSON) return Receiver::JSON;
    if (t == TypeHandle) return Receiver::Handle;
    if (t == TypeBuffer) return Receiver::Buffer;
    if (t == TypeVec) return Receiver::Vec;
    if (t == TypeTCP) return Receiver::TCP;
    if (t == TypeProcess) return Receiver::Process;
    if (t == TypeInt || t == TypeByte || t == TypeBool || t == TypeError || t.IsMap() ||
        t.IsFunc()) {
        return Receiver::Plain;
    }
    return Receiver::None;
}

bool IsOneOf(std::string_view name, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (n == name) return true;
    }
    return false;
}

bool BytesLike(Type t) {
    return t == TypeStr || t == TypeBuffer || (t.IsList() && t.Elem() == TypeByte);
}

const BuiltinCall* FindModuleCall(std::string_view module, std::string_view name, bool inLibrary) {
    // Module keys leave the kind out, so None is only a filler, and a takes test on a module's row
    // would be given NoType.
    return find(module, Receiver::None, name, NoType, inLibrary);
}

const BuiltinCall* FindMethod(Receiver r, std::string_view name, Type recv, bool inLibrary) {
    return find({}, r, name, recv, inLibrary);
}

std::span<const BuiltinCall> BuiltinCalls() {
    // The span views the static index, so callers may keep it and the row addresses while the
    // program runs.
    return index().rows;
}

inferred InferWith(const BuiltinCall& row, gen& g, const ast::MethodCall* c, Type recv) {
    // infer wins over gives when a row has both. NoType in gives means that no fixed type is set,
    // so a row can't use it to say that its call gives nothing.
    if (row.infer != nullptr) return row.infer(g, c, recv);
    if (row.gives != NoType) return {row.gives, false, {}};
    return GuessByName(c->Name);
}

inferred GuessByName(std::string_view name) {
    if (name == "size") return {TypeInt, false, {}};
    if (name == "exists") return {TypeBool, false, {}};
    return {TypeStr, false, {}};
}

}  // namespace mivo::ir
