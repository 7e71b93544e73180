// buffer(...) and the buffer methods: arguments are checked here, and a read takes its form
// from the type its context wants, so `n: int = b.read(2)` reads a number and `s: str =
// b.read()` the rest as text. Sizes that are not constants are checked when the program runs.
#include "ir/calls.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// Compiles buffer construction and buffer method calls. lowerBuffer looks the method up in
// kBufMethods to check its argument count and whether a result is used, then picks the instruction
// form from the name and the wanted type; write goes on to bufWrite, which picks by the type of
// its argument. Size limits are tested here only for constants. The receiver is compiled before
// the arguments in each form. kBufferCalls pairs lowerBuffer with inferBuffer, and BufferCalls
// exposes that table.
struct bufMethodInfo {
    std::string_view name;
    size_t minArgs, maxArgs;
    bool gives;
    std::string_view expects;  // what the arguments are, for the count error
};

// A true gives means the result must be used, a false one that there is none to use. The expects
// text is read only where maxArgs is above 0; the other methods get the "takes no arguments"
// message.
constexpr bufMethodInfo kBufMethods[] = {
    {"write", 1, 2, false, "1 argument (what to add) or 2 (an int and its size in bytes)"},
    {"read", 0, 1, true, "0 arguments (a byte, or the rest) or 1 (how many bytes)"},
    {"signed", 1, 1, true, "1 argument (the size in bytes)"},
    {"until", 1, 1, true, "1 argument (the byte to stop at)"},
    {"skip", 1, 1, false, "1 argument (how many bytes)"},
    {"reset", 0, 0, false, ""},
    {"position", 0, 0, true, ""},
    {"remaining", 0, 0, true, ""},
    {"big", 0, 0, false, ""},
    {"little", 0, 0, false, ""},
};

// The pointer leads into the constant table, so it stays good for the whole run; an unknown name
// gives null.
const bufMethodInfo* bufMethodNamed(std::string_view name) {
    for (const bufMethodInfo& m : kBufMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace

support::Result<Type> BufNew(gen& g, const ast::Call* c) {
    if (c->Args.empty()) {
        g.emit(BUF_NEW, 0, 0, TypeBuffer);
        return TypeBuffer;
    }
    if (c->Args.size() > 1) {
        return Errorf(c->Pos,
                      "buffer expects 0 arguments (an empty buffer) or 1 (its bytes, a [byte] or "
                      "str), got %d",
                      c->Args.size());
    }
    // The wanted [byte] is only a hint: a str argument comes back as str, which is why the type is
    // checked afterwards.
    auto r = g.value(c->Args[0], ListOf(TypeByte));
    if (!r) return r;
    const Type t = r.value();
    if (t != TypeStr && t != ListOf(TypeByte)) {
        return Errorf(ast::Start(c->Args[0]),
                      "buffer(...) starts with the bytes of a [byte] or a str, got %s", t);
    }
    g.emit(CONVERT, g.at(c->Pos), t, TypeBuffer);
    return TypeBuffer;
}

// No error also means "not a constant", so callers cannot take it as proof of a good size. A
// constant 3 passes for an int (1 to 8) but fails for a float, which takes only 4 or 8.
static support::Error bufSize(const ast::Expr* size, bool ofFloat) {
    auto [n, ok] = constInt(size);
    if (!ok) return {};
    if (ofFloat && n != 8 && n != 4) {
        return Errorf(ast::Start(size), "a float takes 8 bytes, or 4 (a 32-bit float), not %d", n);
    }
    if (!ofFloat && (n < 1 || n > 8)) {
        return Errorf(ast::Start(size), "an int takes 1 to 8 bytes, not %d", n);
    }
    return {};
}

// Compiles an argument that must have the given type; `what` says what it stands for.
static support::Error bufArg(gen& g, const ast::Expr* e, Type t, std::string_view what) {
    auto r = g.value(e, t);
    if (!r) return r.error();
    // value may come back with another type than the one asked for, so success alone is not
    // enough.
    if (r.value() != t) {
        return Errorf(ast::Start(e), "%s must be %s, got %s", what, An(t), r.value());
    }
    return {};
}

static support::Result<Type> bufWrite(gen& g, const ast::MethodCall* c);

// want is the type the context asks for, and asStmt is true when the call stands alone. The checks
// run in the order name, count, use of the result, so a call with several mistakes reports the
// first of these. The return is the result's type, or NoValue.
static support::Result<Type> lowerBuffer(gen& g, const ast::MethodCall* c, Type, Type want,
                                         bool asStmt) {
    const std::string& name = c->Name;
    const bufMethodInfo* m = bufMethodNamed(name);
    if (m == nullptr) {
        return Errorf(c->Pos, "a buffer has no method %s (it has %s)", name,
                      "write, read, signed, until, skip, reset, position, remaining, big and "
                      "little");
    }
    const size_t n = c->Args.size();
    if (n < m->minArgs || n > m->maxArgs) {
        if (m->maxArgs == 0) return Errorf(c->Pos, "%s takes no arguments, got %d", name, n);
        return Errorf(c->Pos, "%s expects %s, got %d", name, m->expects, n);
    }
    // A dropped read is refused, and the hint points to skip. position and remaining get the
    // message without that hint, as there is nothing read to skip over.
    if (asStmt && m->gives) {
        if (name == "position" || name == "remaining") {
            return Errorf(c->Pos, "the result of %s is not used", name);
        }
        return Errorf(
            c->Pos, "the result of %s is not used; to move on without reading, use skip(n)", name);
    }
    if (!asStmt && !m->gives) return Errorf(c->Pos, "%s does not return a value", name);
    // An open conversion names no definite type, so the read falls back to its default form.
    if (want == OpenConvert) want = NoType;

    if (name == "write") return bufWrite(g, c);
    if (name == "read" && n == 1) {
        // Only numbers have a size limit; as a [byte] or str, read(n) may ask for a count above 8.
        if (want == TypeInt || want == TypeFloat) {
            if (auto err = bufSize(c->Args[0], want == TypeFloat)) return err;
        }
        // kind and result must change together: kind tells the instruction what to produce, result
        // tells the compiler what it gets. With no wanted type the pair stays at bytes and [byte].
        BufReadSub kind = BufReadSub::Bytes;
        Type result = ListOf(TypeByte);
        if (want == TypeStr) {
            kind = BufReadSub::Str;
            result = TypeStr;
        } else if (want == TypeFloat) {
            kind = BufReadSub::Float;
            result = TypeFloat;
        } else if (want == TypeInt) {
            kind = BufReadSub::Uint;
            result = TypeInt;
        } else if (want == TypeByte) {
            return Errorf(c->Pos, "read(n) reads n bytes; for one byte, use read()");
        } else if (want != NoType && want != ListOf(TypeByte)) {
            return Errorf(c->Pos, "read(n) gives a [byte], str, int or float, not %s", An(want));
        }
        // Nothing is emitted until the wanted type has been accepted. The receiver then goes
        // before the count, the operand order BUF_READ gets in the other forms too.
        if (auto r = g.value(c->X, NoType); !r) return r;
        const int64_t pos = g.at(c->Pos);
        if (auto err = bufArg(g, c->Args[0], TypeInt, "how many bytes to read")) return err;
        g.emit(BUF_READ, pos, int64_t(kind), result);
        return result;
    }
    if (name == "read") {
        // Without a count, one byte is the default, and a wanted [byte] or str takes everything
        // left. A wanted int is an error here, since a number needs its size.
        BufReadSub kind = BufReadSub::Byte;
        Type result = TypeByte;
        if (want == ListOf(TypeByte)) {
            kind = BufReadSub::RestBytes;
            result = want;
        } else if (want == TypeStr) {
            kind = BufReadSub::RestStr;
            result = TypeStr;
        } else if (want != NoType && want != TypeByte) {
            return Errorf(c->Pos, "read() gives a byte, or the rest as a [byte] or str, not %s",
                          An(want));
        }
        if (auto r = g.value(c->X, NoType); !r) return r;
        g.emit(BUF_READ, g.at(c->Pos), int64_t(kind), result);
        return result;
    }
    if (name == "until") {
        BufReadSub kind = BufReadSub::UntilBytes;
        Type result = ListOf(TypeByte);
        if (want == TypeStr) {
            kind = BufReadSub::UntilStr;
            result = TypeStr;
        } else if (want != NoType && want != ListOf(TypeByte)) {
            return Errorf(c->Pos, "until gives a [byte] or a str, not %s", An(want));
        }
        if (auto r = g.value(c->X, NoType); !r) return r;
        const int64_t pos = g.at(c->Pos);
        if (auto err = bufArg(g, c->Args[0], TypeByte, "the byte to stop at")) return err;
        g.emit(BUF_READ, pos, int64_t(kind), result);
        return result;
    }
    if (name == "signed") {
        // signed ignores the wanted type and gives an int, so only the int limits of 1 to 8 apply.
        if (auto err = bufSize(c->Args[0], false)) return err;
        if (auto r = g.value(c->X, NoType); !r) return r;
        const int64_t pos = g.at(c->Pos);
        if (auto err = bufArg(g, c->Args[0], TypeInt, "the size")) return err;
        g.emit(BUF_READ, pos, int64_t(BufReadSub::Int), TypeInt);
        return TypeInt;
    }
    // write, read, until and signed have returned by now; what is left takes the receiver and, for
    // skip, one argument.
    if (auto r = g.value(c->X, NoType); !r) return r;
    const int64_t pos = g.at(c->Pos);
    if (name == "skip") {
        if (auto err = bufArg(g, c->Args[0], TypeInt, "how many bytes to skip")) return err;
        g.emit(BUF, pos, int64_t(BufSub::Skip));
        return NoValue;
    }
    // Little needs no test of its own: it is the only name still possible. A method added to
    // kBufMethods without a branch here would silently compile as little.
    const BufSub sub = name == "reset"       ? BufSub::Reset
                       : name == "position"  ? BufSub::Position
                       : name == "remaining" ? BufSub::Remaining
                       : name == "big"       ? BufSub::Big
                                             : BufSub::Little;
    g.emit(BUF, pos, int64_t(sub));
    return m->gives ? TypeInt : NoValue;
}

static support::Result<Type> bufWrite(gen& g, const ast::MethodCall* c) {
    const std::string who = describe(c->X);
    if (c->Args.size() == 2) {
        const ast::Expr* size = c->Args[1];
        // The number's type is inferred before anything is emitted, because it decides between the
        // float and the int form.
        inferred first = g.infer(c->Args[0]);
        if (first.err) return first.err;
        if (first.t == TypeFloat) {
            auto [n, ok] = constInt(size);
            // A float's size must be a constant, as it picks the instructions below. An int's size
            // may be worked out at run time, since it is passed along as an operand.
            if (!ok || (n != 8 && n != 4)) {
                return Errorf(ast::Start(size),
                              "a float is written in 8 bytes, or 4 (a 32-bit float): %s.write(x, "
                              "4)",
                              who);
            }
            if (auto r = g.value(c->X, NoType); !r) return r;
            const int64_t pos = g.at(c->Pos);
            if (auto r = g.value(c->Args[0], TypeFloat); !r) return r;
            // Eight bytes is the plain float write, with no size operand. For write(1.5, 4),
            // F32_BITS turns the value into an int holding the 32-bit pattern, and that int is
            // written with the size 4.
            if (n == 8) {
                g.emit(BUF_WRITE, pos, TypeFloat);
            } else {
                g.emit(F32_BITS);
                g.emit(PUSH_INT, 4);
                g.emit(BUF_WRITE, pos, TypeInt);
            }
            return NoValue;
        }
        if (auto r = g.value(c->X, NoType); !r) return r;
        const int64_t pos = g.at(c->Pos);
        if (auto err = bufArg(g, c->Args[0], TypeInt, "the number to write")) return err;
        // The size is checked after the number, so write("a", 2) complains about the number.
        if (auto err = bufSize(size, false)) return err;
        if (auto err = bufArg(g, size, TypeInt, "the size")) return err;
        g.emit(BUF_WRITE, pos, TypeInt);
        return NoValue;
    }
    const ast::Expr* arg = c->Args[0];
    // A constant outside 0..255 is caught early for a message that repeats it: 300 suggests
    // write(300, 4), while 255 goes on as a byte.
    if (auto [n, ok] = constInt(arg); ok && (n < 0 || n > 255)) {
        return Errorf(ast::Start(arg),
                      "%d is not a byte (0..255); to write it as a number, give its size in bytes: "
                      "%s.write(%d, 4)",
                      n, who, n);
    }
    if (auto r = g.value(c->X, NoType); !r) return r;
    const int64_t pos = g.at(c->Pos);
    auto r = g.value(arg, TypeByte);
    if (!r) return r;
    const Type t = r.value();
    // Byte was asked for, so an int here is one that did not become a byte, such as an int
    // variable; its width would be a guess.
    if (t == TypeInt) {
        return Errorf(ast::Start(arg), "an int needs a size: %s.write(n, 4) writes it in 4 bytes",
                      who);
    }
    if (t != TypeByte && t != ListOf(TypeByte) && t != TypeStr && t != TypeFloat &&
        t != TypeBuffer) {
        return Errorf(ast::Start(arg),
                      "write adds a byte, [byte], str, float or buffer (or an int and its size), "
                      "not %s",
                      An(t));
    }
    // The instruction carries the type, which tells one BUF_WRITE form from another.
    g.emit(BUF_WRITE, pos, t);
    return NoValue;
}

namespace {

// Gives the types lowerBuffer falls back to when no type is wanted, so the two must be kept in
// step. The last line serves signed, position and remaining; an unknown name or a method without a
// result also gets int here, and lowerBuffer reports the error.
inferred inferBuffer(gen&, const ast::MethodCall* c, Type) {
    if (c->Name == "read") return {c->Args.empty() ? TypeByte : ListOf(TypeByte), false, {}};
    if (c->Name == "until") return {ListOf(TypeByte), false, {}};
    return {TypeInt, false, {}};
}

constexpr BuiltinCall kBufferCalls[] = {
    {.recv = Receiver::Buffer, .infer = inferBuffer, .lower = lowerBuffer},
};

}  // namespace

// constinit demands a compile-time value, so the span is already filled when start-up code of
// other files runs.
constinit const std::span<const BuiltinCall> BufferCalls = kBufferCalls;

}  // namespace mivo::ir
