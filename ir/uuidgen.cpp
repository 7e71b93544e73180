// uuid.v4(), uuid.v7() and uuid.valid(text): calls into the library module uuid.mivo, which
// makes its random parts with crypto.random and reads the clock through __now.
#include "ir/calls.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

// Name, argument count and unused result are checked in that order before any code is emitted, so
// a misspelt function is reported as unknown and not as a wrong count.
static support::Result<Type> lowerUuid(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    const std::string& name = c->Name;
    if (name != "v4" && name != "v7" && name != "valid") {
        return Errorf(c->Pos, "uuid has no function %s (it has v4, v7 and valid)", name);
    }
    const size_t n = c->Args.size();
    if (name == "valid" && n != 1) {
        return Errorf(c->Pos, "uuid.valid expects 1 argument (the text), got %d", n);
    }
    if (name != "valid" && n != 0) {
        return Errorf(c->Pos, "uuid.%s takes no arguments, got %d", name, n);
    }
    if (asStmt) return Errorf(c->Pos, "the result of uuid.%s is not used", name);
    if (name == "valid") {
        if (auto err = g.valueAs(c->Args[0], TypeStr, "uuid.valid checks a str, got %s")) {
            return err;
        }
        // The text was worked out just above and is the call's argument, so valueAs has to come
        // first.
        g.callInternal("uuid.mivo", "valid", c->Pos);
        return TypeBool;
    }
    // Only v7 needs last from the module, and it must be loaded before the call.
    if (name == "v7") g.loadInternal("uuid.mivo", "last");
    g.callInternal("uuid.mivo", name, c->Pos);
    return TypeStr;
}

namespace {

// valid has its own entry because it gives a bool where the others give a str; lowerUuid tells
// them apart by name.
constexpr BuiltinCall kUuidCalls[] = {
    {.module = "uuid", .name = "valid", .gives = TypeBool, .lower = lowerUuid},
    {.module = "uuid", .gives = TypeStr, .lower = lowerUuid},
};

}  // namespace

constinit const std::span<const BuiltinCall> UuidCalls = kUuidCalls;

}  // namespace mivo::ir
