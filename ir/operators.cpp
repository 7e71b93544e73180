// Binary and logical operators: the type each operator works in, the checks of its operands and
// the instructions it compiles to.
#include <unordered_map>

#include "ir/gen.h"
#include "ir/subops.h"
#include "support/format.h"

namespace mivo::ir {

using lexer::An;
using lexer::Errorf;

namespace {

// The map is built on the first call and then shared. Its keys are views of string literals, which
// live as long as the program, so they stay valid, and looking up an operator held in a
// std::string makes no copy.
const std::unordered_map<std::string_view, Op>& arithOps() {
    static const std::unordered_map<std::string_view, Op> t = {
        {"+", ADD}, {"-", SUB}, {"*", MUL}, {"/", DIV}, {"%", MOD}};
    return t;
}

// Keys match as a whole, so "&&" is not found here under "&" and goes on to logical.
const std::unordered_map<std::string_view, Op>& bitOps() {
    static const std::unordered_map<std::string_view, Op> t = {
        {"&", AND}, {"|", OR}, {"^", XOR}, {"<<", SHL}, {">>", SHR}};
    return t;
}

const std::unordered_map<std::string_view, Op>& compareOps() {
    static const std::unordered_map<std::string_view, Op> t = {{"==", EQ}, {"!=", NE}, {"<", LT},
                                                               {"<=", LE}, {">", GT},  {">=", GE}};
    return t;
}

// The float twin of an integer opcode; MOD has none.
Op floatOp(Op op) {
    // MOD and the bit operators end in the default branch, so a caller has to refuse them for
    // floats first. gen::arith does so by letting % work on ints and bytes alone.
    switch (op) {
        case ADD:
            return FADD;
        case SUB:
            return FSUB;
        case MUL:
            return FMUL;
        case DIV:
            return FDIV;
        case EQ:
            return FEQ;
        case NE:
            return FNE;
        case LT:
            return FLT;
        case LE:
            return FLE;
        case GT:
            return FGT;
        case GE:
            return FGE;
        default:
            Faultf("no float twin of an operator");
    }
}

// true, false and nil reach this code as plain identifiers, so comparing the name is how they are
// recognised.
bool isName(const ast::Expr* e, std::string_view name) {
    const auto* id = ast::As<ast::Ident>(e);
    return id != nullptr && id->Name == name;
}

// The text that stands for an operand in the hint to join texts by interpolation; false when
// the operand has no text that can be written inside one.
bool joinPart(const ast::Expr* e, std::string& out) {
    if (const auto* s = ast::As<ast::StringLit>(e)) {
        // These characters would need an escape inside the suggested string, or would start an
        // interpolation there, so such a literal gives no hint text.
        if (s->Value.find_first_of("\"\\$\n\r\t") != std::string::npos) return false;
        out += s->Value;
        return true;
    }
    if (const auto* id = ast::As<ast::Ident>(e)) {
        out += "${" + id->Name + "}";
        return true;
    }
    if (const auto* b = ast::As<ast::Binary>(e)) {
        // Works through a chain from left to right: a + "-" + b becomes ${a}-${b}. When a later
        // part fails, out already holds the earlier ones, so on false the caller has to throw its
        // content away.
        return b->Op == "+" && joinPart(b->X, out) && joinPart(b->Y, out);
    }
    return false;
}

// Types that no comparison works on, not even equality.
bool incomparable(Type t) {
    // compare deals with errors and json before it asks this, as they have messages of their own.
    // Functions are not listed because == and != work on them.
    if (t.IsList() || t.IsMap() || t.IsSet() || t.IsObj() || t.IsTrait()) return true;
    switch (t) {
        case TypeFile:
        case TypeFolder:
        case TypeBuffer:
        case TypeTCP:
        case TypeHandle:
        case TypeProcess:
        case TypeVec:
            return true;
        default:
            return false;
    }
}

bool ordering(std::string_view op) {
    return op == "<" || op == "<=" || op == ">" || op == ">=";
}

}  // namespace

support::Error notArith(const ast::Binary* b, Type t) {
    if (t == TypeStr && b->Op == "+") {
        std::string x, y;
        if (!joinPart(b->X, x) || !joinPart(b->Y, y)) {
            // Both sides are replaced even if just one had no text, which also clears whatever
            // joinPart left behind half done.
            x = "${a}";
            y = "${b}";
        }
        return Errorf(b->Pos,
                      "operator + does not work on strings; to join them, put them in one "
                      "string: \"%s%s\" (a list of them: parts.join(\"\"))",
                      x, y);
    }
    return Errorf(b->Pos, "operator %s does not work on %s", b->Op, t.Plural());
}

support::Error bitType(const ast::Binary* b, Type t) {
    if (t == TypeInt || t == TypeByte) return {};
    // The operator is printed twice to form the logical one, so & suggests &&. There is no such
    // twin for ^, which gets the general message.
    if (t == TypeBool && (b->Op == "&" || b->Op == "|")) {
        return Errorf(b->Pos, "operator %s does not work on bools (did you mean %s%s?)", b->Op,
                      b->Op, b->Op);
    }
    return Errorf(b->Pos, "operator %s works on ints and bytes, not on %s", b->Op, t.Plural());
}

support::Error shiftCount(const ast::Binary* b, Type t) {
    if (t == TypeInt || t == TypeByte) return {};
    return Errorf(b->Pos, "the right side of %s is how many bits to shift: an int, not %s", b->Op,
                  An(t));
}

// The second value tells whether the first counts: a literal 0 gives {0, true}, an expression such
// as 1 + 2 gives {0, false}. Minus signs may be nested, so -(-5) gives 5.
std::pair<int64_t, bool> constInt(const ast::Expr* e) {
    if (const auto* n = ast::As<ast::IntLit>(e)) return {n->Value, true};
    if (const auto* u = ast::As<ast::Unary>(e); u && u->Op == "-") {
        auto [v, ok] = constInt(u->X);
        // Negated as unsigned because negating the smallest int64_t overflows, which is undefined
        // for signed numbers; unsigned arithmetic wraps and gives that same value back.
        if (ok) return {static_cast<int64_t>(0 - static_cast<uint64_t>(v)), true};
    }
    return {0, false};
}

// A negative number is a Unary and not an IntLit, so -1 is no literal key here, although constInt
// accepts it.
std::pair<std::string, bool> literalKey(const ast::Expr* e) {
    if (const auto* s = ast::As<ast::StringLit>(e)) return {support::Quote(s->Value), true};
    if (const auto* n = ast::As<ast::IntLit>(e)) return {std::to_string(n->Value), true};
    if (isName(e, "true") || isName(e, "false")) return {ast::As<ast::Ident>(e)->Name, true};
    return {{}, false};
}

// Finds the one type both sides are worked out in, and emits nothing. The order of the steps
// matters: errors and optionals go first, then convert, which takes its type from the other side,
// then literals, which adapt, and only then must the two types be equal.
support::Result<Type> gen::operandType(const ast::Binary* b, Type want) {
    const inferred l = infer(b->X);
    if (l.err) return l.err;
    const inferred r = infer(b->Y);
    if (r.err) return r.err;
    if (l.t.IsOptional()) return maybeNil(b->X, l.t);
    if (r.t.IsOptional()) return maybeNil(b->Y, r.t);
    const bool wanted = want != NoType && want != OpenConvert;
    if (l.t == OpenConvert && r.t == OpenConvert) {
        if (wanted) return want;
        return Errorf(b->Pos,
                      "convert on both sides of %s: nothing says what to convert to; put one of "
                      "them into a variable of the type you want",
                      b->Op);
    }
    if (l.t == OpenConvert || r.t == OpenConvert) {
        const inferred& other = l.t == OpenConvert ? r : l;
        // An int literal has no firm type of its own, so in convert(x) + 1 with a float wanted the
        // sum is done in float. With an int variable in place of the 1, the variable's type
        // decides.
        if (other.lit && wanted && other.t == TypeInt && (want == TypeByte || want == TypeFloat)) {
            return want;
        }
        return other.t;
    }
    if (l.lit && r.lit) {
        // A float literal outweighs the wanted type: 1 + 2.5 is float even where a byte is wanted,
        // while 1 + 2 becomes a byte there.
        if (l.t == TypeFloat || r.t == TypeFloat) return TypeFloat;
        if (want == TypeByte || want == TypeFloat) return want;
        return TypeInt;
    }
    // Only an int literal bends, and only towards byte or float. For a byte b, b + 1 is done in
    // bytes; for an int n, n + 1.5 is an error, as is adding an int variable to a float one.
    const auto adapts = [](Type lit, Type other) {
        return lit == other || (lit == TypeInt && (other == TypeByte || other == TypeFloat));
    };
    if (l.lit && adapts(l.t, r.t)) return r.t;
    if (r.lit && adapts(r.t, l.t)) return l.t;
    if (l.t == r.t) return l.t;
    return Errorf(b->Pos, "operator %s needs both sides to have the same type, got %s and %s",
                  b->Op, l.t, r.t);
}

// The left side is generated first so that its value lies below the right one on the stack; SUB,
// DIV and the orderings depend on that.
support::Error gen::operands(const ast::Binary* b, Type t) {
    if (auto r = value(b->X, t); !r) return r.error();
    if (auto r = value(b->Y, t); !r) return r.error();
    return {};
}

support::Result<Type> gen::binary(const ast::Binary* b, Type want) {
    const std::string& op = b->Op;
    if (bitOps().contains(op)) return bitwise(b, want);
    if (compareOps().contains(op)) {
        // Comparing an optional with nil has to be caught before compare, whose operandType
        // refuses optionals.
        if (auto [r, taken] = nilCompare(b); taken) return r;
        return compare(b);
    }
    if (op == "&&" || op == "||") return logical(b);
    if (op == "??") return orElse(b);
    return arith(b, want);
}

support::Result<Type> gen::arith(const ast::Binary* b, Type want) {
    auto ot = operandType(b, want);
    if (!ot) return ot;
    const Type t = ot.value();
    const bool works = t == TypeInt || t == TypeByte || (t == TypeFloat && b->Op != "%");
    if (!works) return notArith(b, t);
    // The type is checked before this, so an operator that does not work on it is refused without
    // any code for its operands.
    if (auto err = operands(b, t)) return err;
    const Op op = arithOps().at(b->Op);
    if (t == TypeFloat) {
        emit(floatOp(op));
        return TypeFloat;
    }
    // Division and remainder carry the operator's position, since whole numbers have no quotient
    // for a divisor of 0. They skip TO_BYTE because two bytes cannot leave the range here: 200 / 3
    // is 66 and 200 % 3 is 2, whereas 200 + 100 is 300 and needs it below.
    if (op == DIV || op == MOD) {
        emit(op, at(b->Pos));
        return t;
    }
    emit(op);
    if (t == TypeByte) emit(TO_BYTE);
    return t;
}

support::Result<Type> gen::shiftType(const ast::Binary* b, Type want) {
    const inferred l = infer(b->X);
    if (l.err) return l.err;
    Type t = l.t;
    // The right side has no say, as it only counts bits. In 1 << n the literal is a byte if a byte
    // is wanted and an int otherwise, even where a float is wanted.
    if (t == OpenConvert || (l.lit && t == TypeInt)) t = want == TypeByte ? TypeByte : TypeInt;
    if (auto err = bitType(b, t)) return err;
    return t;
}

support::Result<Type> gen::bitwise(const ast::Binary* b, Type want) {
    const Op op = bitOps().at(b->Op);
    if (op == SHL || op == SHR) {
        auto st = shiftType(b, want);
        if (!st) return st;
        const Type t = st.value();
        if (auto r = value(b->X, t); !r) return r;
        auto count = value(b->Y, TypeInt);
        if (!count) return count;
        // The count is asked for as an int, but value reports the type it really produced, and a
        // byte is accepted as it is.
        if (auto err = shiftCount(b, count.value())) return err;
        emit(op, at(b->Pos));
        // Only a shift to the left can outgrow a byte: 200 << 1 is 400, 200 >> 1 is 100. The
        // operators &, | and ^ further down cannot either, so they emit no TO_BYTE.
        if (t == TypeByte && op == SHL) emit(TO_BYTE);
        return t;
    }
    auto ot = operandType(b, want);
    if (!ot) return ot;
    const Type t = ot.value();
    if (auto err = bitType(b, t)) return err;
    if (auto err = operands(b, t)) return err;
    emit(op);
    return t;
}

support::Result<Type> gen::compare(const ast::Binary* b) {
    const std::string& op = b->Op;
    // Passes NoType because the result is a bool, which says nothing about the type of the
    // operands.
    auto ot = operandType(b, NoType);
    if (!ot) return ot;
    const Type t = ot.value();
    if (t == TypeError) {
        if (ordering(op)) return Errorf(b->Pos, "operator %s does not work on errors", op);
        const bool lNil = isName(b->X, "nil");
        const bool rNil = isName(b->Y, "nil");
        if (lNil && rNil) return Errorf(b->Pos, "compare an error with nil, not nil with nil");
        if (!lNil && !rNil) {
            return Errorf(b->Pos,
                          "errors can only be compared with nil (compare err.code instead)");
        }
        // Only the side that is not nil is generated; IS_NIL takes that single word, so pushing
        // nil as well would leave a word on the stack.
        if (auto r = value(lNil ? b->Y : b->X, TypeError); !r) return r;
        emit(IS_NIL, 0, 0);
        if (op == "!=") emit(NOT);
        return TypeBool;
    }
    if (t == TypeJSON) {
        return Errorf(b->Pos,
                      "operator %s does not work on json values; convert them first, e.g. n: int "
                      "= convert(j)",
                      op);
    }
    if (incomparable(t)) return Errorf(b->Pos, "operator %s does not work on %s", op, t.Plural());
    if (ordering(op) && t == TypeBool) {
        return Errorf(b->Pos, "operator %s does not work on bools (only == and != do)", op);
    }
    if (ordering(op) && t.IsFunc()) {
        return Errorf(b->Pos, "operator %s does not work on functions (only == and != do)", op);
    }
    if (auto err = operands(b, t)) return err;
    const Op cmp = compareOps().at(op);
    if (t == TypeStr) {
        if (cmp == EQ || cmp == NE) {
            emit(STR_EQ);
            if (cmp == NE) emit(NOT);
        } else {
            // One op covers four orderings. a > b asks b < a, a <= b is not b < a, and a >= b is
            // not a < b. For two equal texts the swapped test is false, so NOT makes <= true.
            emit(STR_LESS, 0,
                 int64_t(cmp == GT || cmp == LE ? StrLessSub::Swapped : StrLessSub::Forward));
            if (cmp == LE || cmp == GE) emit(NOT);
        }
    } else if (t == TypeFloat) {
        // Each comparison has its own float op instead of a negated one, which matters for NaN:
        // NaN <= 1 is false, but so is NaN > 1, so negating that would give true.
        emit(floatOp(cmp));
    } else if (t.IsFunc()) {
        emit(cmp, 0, 0, t);
    } else {
        emit(cmp);
    }
    return TypeBool;
}

// The right side runs only if the left does not settle the result. If a and b take one instruction
// each from 0, a && b is: 0 a, 1 JUMP_IF_FALSE 4, 2 b, 3 JUMP 5, 4 PUSH_INT 0. For a || b, 2 is
// PUSH_INT 1 and 4 is b. Either path leaves exactly one word.
support::Result<Type> gen::logical(const ast::Binary* b) {
    const bool isAnd = b->Op == "&&";
    auto operand = [&](const ast::Expr* x) -> support::Error {
        auto r = value(x, NoType);
        if (!r) return r.error();
        if (r.value() != TypeBool) {
            return Errorf(b->Pos, "operator %s needs bools, got %s", b->Op, r.value());
        }
        return {};
    };
    if (auto err = operand(b->X)) return err;
    auto [whenTrue, whenFalse] = narrows(b->X);
    // The right side of && runs only when the left was true, that of || only when it was false, so
    // it may rely on what that outcome proves, such as a variable not being nil.
    const std::vector<narrowing>& proven = isAnd ? whenTrue : whenFalse;
    // The target is not known yet, so emit's index is kept and Arg is filled in once the code in
    // between exists.
    const int64_t test = emit(JUMP_IF_FALSE);
    int64_t jump = 0;
    if (!isAnd) {
        emit(PUSH_INT, 1);
        jump = emit(JUMP);
        p->Code[test].Arg = static_cast<int64_t>(p->Code.size());
    }
    {
        // The narrowing lasts to the end of this block, so it covers the right operand and nothing
        // after it.
        narrowScope in(*this, proven);
        if (auto err = operand(b->Y)) return err;
    }
    if (isAnd) {
        jump = emit(JUMP);
        p->Code[test].Arg = static_cast<int64_t>(p->Code.size());
        emit(PUSH_INT, 0);
    }
    // The size of the code is the index of the next instruction to be emitted, so the jump lands
    // just after the whole expression.
    p->Code[jump].Arg = static_cast<int64_t>(p->Code.size());
    return TypeBool;
}

}  // namespace mivo::ir
