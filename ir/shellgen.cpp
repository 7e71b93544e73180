// shell(command), shell([program, arguments...]) and shell.start([...]): calls of shell.mivo
// with the program's copy of the environment, inside the error shield.
#include "ir/calls.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::Errorf;

namespace {

constexpr const char* kShell = "shell.mivo";
constexpr const char* kEnv = "env.mivo";

}  // namespace

// Lowers shell(...) for both forms of its argument. The type is inferred before anything is
// emitted, because it selects the library function and lets a wrong argument fail early. Both
// forms give a str.
support::Result<Type> ShellCall(gen& g, const ast::Call* c, bool asStmt) {
    if (c->Args.size() != 1) {
        return Errorf(c->Pos,
                      "shell expects 1 argument (a command, or a list of the program and its "
                      "arguments), got %d",
                      c->Args.size());
    }
    const ast::Expr* arg = c->Args[0];
    inferred i = g.inferFixed(arg);
    if (i.err) return i.err;
    const Type strs = ListOf(TypeStr);
    if (i.t != TypeStr && i.t != strs) {
        return Errorf(ast::Start(arg),
                      "shell runs a command, a str (shell(\"ls -la\")), or a program and its "
                      "arguments, a [str] (shell([\"git\", \"status\"])); got %s",
                      i.t);
    }
    const Type want = i.t;
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        // The environment comes first and the argument second, and the library call follows with
        // both in place. Swapping them would change the order in which the function receives them.
        g.loadInternal(kEnv, "vars");
        auto t = g.value(arg, want);
        if (!t) return t.error();
        // shell("ls -la") calls run, while shell(["git", "status"]) calls start.
        g.callInternal(kShell, want == TypeStr ? "run" : "start", c->Pos);
        return {};
    });
    if (err) return err;
    // A statement has no use for the result, so the two words of the str are dropped to leave the
    // stack as it was.
    if (asStmt) g.emit(DROP, 2, 0, TypeStr);
    return TypeStr;
}

// Lowers shell.start, which takes only a [str] and gives a process instead of text. It serves both
// rows of kShellCalls, so it has to check the method name itself.
static support::Result<Type> lowerShell(gen& g, const ast::MethodCall* c, Type, Type, bool asStmt) {
    if (c->Name != "start") {
        return Errorf(c->Pos,
                      "shell has no function %s (it has start; shell(command) runs a command)",
                      c->Name);
    }
    if (c->Args.size() != 1) {
        return Errorf(c->Pos,
                      "start expects 1 argument (a list of the program and its arguments), got %d",
                      c->Args.size());
    }
    // Refused before the argument is looked at, so this message comes ahead of one about its type.
    if (asStmt) return Errorf(c->Pos, "the process started here is not used");
    const ast::Expr* arg = c->Args[0];
    inferred i = g.inferFixed(arg);
    if (i.err) return i.err;
    const Type strs = ListOf(TypeStr);
    if (i.t != strs) {
        return Errorf(ast::Start(arg),
                      "start takes a program and its arguments, a [str] "
                      "(shell.start([\"python3\", \"server.py\"])); got %s",
                      i.t);
    }
    auto err = g.shield(c->Pos, [&]() -> support::Error {
        g.loadInternal(kEnv, "vars");
        auto t = g.value(arg, strs);
        if (!t) return t.error();
        g.callInternal(kShell, "begin", c->Pos);
        return {};
    });
    if (err) return err;
    return TypeProcess;
}

namespace {

// The second row has no name; the check at the top of lowerShell turns names other than start into
// an error.
constexpr BuiltinCall kShellCalls[] = {
    {.module = "shell", .name = "start", .gives = TypeProcess, .lower = lowerShell},
    {.module = "shell", .lower = lowerShell},
};

}  // namespace

// The span only views kShellCalls, which has static storage and so outlives it. constinit makes
// the compiler set it up, so start-up code in other files can read it in any order.
constinit const std::span<const BuiltinCall> ShellCalls = kShellCalls;

}  // namespace mivo::ir
