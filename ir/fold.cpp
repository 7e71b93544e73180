// Folding of binary operators inside locked values. Each operator gives exactly what the
// interpreter and built programs give for the same operands: ints wrap, bytes keep their low
// 8 bits, floats follow IEEE 754, and texts compare byte by byte.
#include <bit>
#include <string_view>

#include "ir/gen.h"

namespace mivo::ir {

using lexer::Errorf;

namespace {

// Each outcome computed in foldBinary is packed here as one 64-bit number: ints and bytes as they
// are, bools as 0 or 1, floats as their bit pattern. A caller holding a double must bit_cast it
// first, since passing it directly would convert it and lose the fraction.
folded make(Type t, int64_t num) {
    folded f;
    f.t = t;
    f.c.num = num;
    return f;
}

// Reduces a byte result to 0..255; other types are kept.
int64_t reduce(Type t, uint64_t n) {
    // 200 + 100 is 300; as a byte that becomes 300 & 0xff = 44, while an int stays 300.
    return t == TypeByte ? static_cast<int64_t>(n & 0xff) : static_cast<int64_t>(n);
}

bool isCompare(std::string_view op) {
    return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}

// The outcome of a comparison whose sides compare as c (negative, zero, positive).
bool compared(std::string_view op, int c) {
    if (op == "==") return c == 0;
    if (op == "!=") return c != 0;
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    // The last test is a fallthrough, so op must already be one of the six that isCompare accepts.
    return c >= 0;
}

// Floats can't go through compared: a NaN is neither below nor above anything, so the three-way
// form would call it equal. Here a NaN operand makes each test false except !=.
bool floatCompare(std::string_view op, double a, double b) {
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    return a >= b;
}

}  // namespace

support::Result<folded> gen::foldBinary(const ast::Binary* b, Type want) {
    const std::string& op = b->Op;
    if (op == "&&" || op == "||") {
        // There is no short circuit: the right side is folded even when the left one settles the
        // result, so an error in it is reported after false && too.
        auto x = constValue(b->X, NoType);
        if (!x) return x;
        auto y = constValue(b->Y, NoType);
        if (!y) return y;
        if (x->t != TypeBool || y->t != TypeBool) {
            return Errorf(b->Pos, "operator %s needs bools, got %s and %s", op, x->t, y->t);
        }
        const bool l = x->c.num != 0, r = y->c.num != 0;
        return make(TypeBool, op == "&&" ? (l && r) : (l || r));
    }
    if (op == "<<" || op == ">>") {
        auto st = shiftType(b, want);
        if (!st) return st.error();
        const Type s = st.value();
        auto x = constValue(b->X, s);
        if (!x) return x;
        auto y = constValue(b->Y, TypeInt);
        if (!y) return y;
        if (auto err = shiftCount(b, y->t)) return err;
        const int64_t n = y->c.num;
        if (n < 0) return Errorf(b->Pos, "cannot shift by %d", n);
        const uint64_t v = static_cast<uint64_t>(x->c.num);
        // C++ leaves shifts by 64 or more undefined, so those give 0 directly. A byte 200 << 1 is
        // 400, reduced to 144.
        if (op == "<<") return make(s, reduce(s, n >= 64 ? 0 : v << n));
        // Shifting the signed number copies its sign bit. 63 places already leave just the sign,
        // so larger counts stop there: -8 >> 100 gives -1.
        return make(s, reduce(s, static_cast<uint64_t>(x->c.num >> (n >= 63 ? 63 : n))));
    }
    // A comparison gives a bool whatever its sides are, so the wanted type must not steer the
    // operands.
    auto ot = operandType(b, isCompare(op) ? NoType : want);
    if (!ot) return ot.error();
    const Type t = ot.value();
    auto x = constValue(b->X, t);
    if (!x) return x;
    auto y = constValue(b->Y, t);
    if (!y) return y;
    const int64_t l = x->c.num, r = y->c.num;
    const uint64_t ul = static_cast<uint64_t>(l), ur = static_cast<uint64_t>(r);
    if (op == "+" || op == "-" || op == "*" || op == "/" || op == "%") {
        const bool works = t == TypeInt || t == TypeByte || (t == TypeFloat && op != "%");
        if (!works) return notArith(b, t);
        if (t == TypeFloat) {
            const double a = std::bit_cast<double>(l), c = std::bit_cast<double>(r);
            // Float division by zero isn't an error: it gives an infinity or NaN, and returns
            // before the zero check below.
            double v = op == "+" ? a + c : op == "-" ? a - c : op == "*" ? a * c : a / c;
            return make(TypeFloat, std::bit_cast<int64_t>(v));
        }
        // Unsigned copies make overflow wrap, where signed overflow would be undefined in C++.
        if (op == "+") return make(t, reduce(t, ul + ur));
        if (op == "-") return make(t, reduce(t, ul - ur));
        if (op == "*") return make(t, reduce(t, ul * ur));
        if (r == 0) return Errorf(b->Pos, "division by zero");
        // -1 is its own case: the smallest int divided by it wraps to itself.
        if (op == "/") return make(t, reduce(t, r == -1 ? 0 - ul : static_cast<uint64_t>(l / r)));
        // Any int leaves 0 when divided by -1; running l % r for the smallest int would overflow.
        // Otherwise the sign follows the left side: -7 % 3 is -1.
        return make(t, r == -1 ? 0 : reduce(t, static_cast<uint64_t>(l % r)));
    }
    if (op == "&" || op == "|" || op == "^") {
        if (auto err = bitType(b, t)) return err;
        // Two bytes in 0..255 can't produce a higher bit here, so no reduce is needed.
        return make(t, op == "&" ? (l & r) : op == "|" ? (l | r) : (l ^ r));
    }
    if (isCompare(op)) {
        const bool ordering = op != "==" && op != "!=";
        if (t == TypeBool && ordering) {
            return Errorf(b->Pos, "operator %s does not work on %s (only == and != do)", op,
                          t.Plural());
        }
        if (t == TypeStr) {
            // Bytes compare as unsigned values and a prefix sorts first: "Z" is below "a", "ab"
            // below "abc".
            const int c = std::string_view(x->c.str).compare(y->c.str);
            return make(TypeBool, compared(op, c));
        }
        if (t == TypeFloat) {
            return make(TypeBool,
                        floatCompare(op, std::bit_cast<double>(l), std::bit_cast<double>(r)));
        }
        if (t == TypeInt || t == TypeByte || t == TypeBool) {
            return make(TypeBool, compared(op, l < r ? -1 : l > r ? 1 : 0));
        }
    }
    return Errorf(ast::Start(b),
                  "the value of a lock must be known when compiling (literals, other locked "
                  "values and operators on them); this isn't");
}

}  // namespace mivo::ir
