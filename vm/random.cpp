// The random generator and the ten sub-operations of RNG. Each draws exactly as many numbers as
// built programs do, in the same order, so seeded sequences agree.
#include "vm/random.h"

#include <cmath>

#include "ir/subops.h"
#include "support/format.h"
#include "support/secure_random.h"
#include "vm/text.h"

namespace mivo::vm {

// Seeds and draws from the generator and runs RNG instructions on a stack of values. RunRng counts
// the operands of the sub-operation, checks them, makes sure the generator is seeded, draws, and
// leaves a result, if there is one, in the first operand's cell. Ready seeds from the system's
// source at the first draw unless Seed came before, and each draw moves the shared state on, so
// the number and order of draws decide what later instructions get.
void Rng::Seed(uint64_t x) {
    // x differs for the four words and the mixing can be undone, so at most one word is zero. An
    // all-zero state would make Next return zero for ever.
    for (uint64_t& word : s_) {
        x += 0x9E3779B97F4A7C15ULL;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        word = z ^ (z >> 31);
    }
    seeded_ = true;
}

bool Rng::seedFromSystem() {
    uint8_t bytes[8];
    // Unfilled bytes would make every unseeded run draw the same numbers.
    if (!(source ? source : support::FillSecureRandom)(bytes, sizeof bytes)) return false;
    uint64_t x = 0;
    for (int k = 7; k >= 0; k--) x = (x << 8) | bytes[k];
    Seed(x);
    return true;
}

uint64_t Rng::Below(uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(Next()) * n;
    uint64_t lo = static_cast<uint64_t>(m);
    if (lo < n) {
        // t is 2^64 mod n, and draws whose low half is below it are thrown away so that each
        // result is equally likely. For n = 6, t is 4. As t is below n, the test of lo against n
        // can skip the division.
        const uint64_t t = (0 - n) % n;
        while (lo < t) {
            m = static_cast<unsigned __int128>(Next()) * n;
            lo = static_cast<uint64_t>(m);
        }
    }
    return static_cast<uint64_t>(m >> 64);
}

namespace {

int operandsOf(int64_t sub) {
    using enum ir::RngSub;
    switch (ir::RngSub(sub)) {
        case Seed:
        case Bool:
        case Pick:
        case PickStr:
        case Shuffle:
            return 1;
        case Int:
        case Float:
        case Sample:
            return 2;
        default:
            return 0;
    }
}

// The byte offset where character k of s starts (s.size() for k = the count).
size_t charStart(std::string_view s, int64_t k) {
    for (size_t b = 0; b < s.size(); b++) {
        // Bytes of the form 10xxxxxx continue a character and don't count k down. In "aéb", four
        // bytes long, character 2 starts at offset 3.
        if ((static_cast<uint8_t>(s[b]) & 0xC0) != 0x80 && k-- == 0) return b;
    }
    return s.size();
}

}  // namespace

Value* RunRng(Rng& rng, int64_t sub, Value* sp, RngOutcome& out) {
    const int n = operandsOf(sub);
    Value* ops = sp - n;
    // The operands go whatever happens; the result takes the first one's cell.
    auto finish = [&](Value result) {
        for (int k = 1; k < n; k++) ops[k] = Value();
        if (n == 0) {
            *ops = std::move(result);
            return ops + 1;
        }
        // result was taken by value, so a picked element is held before the operand list it came
        // from is dropped here.
        ops[0] = std::move(result);
        return ops + 1;
    };
    auto fail = [&](std::string msg) {
        for (int k = 0; k < n; k++) ops[k] = Value();
        out.msg = std::move(msg);
        return ops;
    };
    auto drawn = [&]() {
        if (rng.Ready()) return true;
        out.noRandom = true;
        return false;
    };
    using enum ir::RngSub;
    switch (ir::RngSub(sub)) {
        case Seed:
            rng.Seed(static_cast<uint64_t>(ops[0].i));
            ops[0] = Value();
            return ops;
        case Int: {
            const int64_t lo = ops[0].i;
            const int64_t hi = ops[1].i;
            if (hi < lo) return fail("random.int: the smallest number is greater than the largest");
            if (!drawn()) return fail("");
            // Unsigned arithmetic wraps where signed would overflow. From -3 to 2 the span is 6
            // and Below gives 0 to 5, while the full 64-bit range wraps to 0 and takes a raw draw.
            const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
            const uint64_t r = span == 0 ? rng.Next() : static_cast<uint64_t>(lo) + rng.Below(span);
            return finish(Value(static_cast<int64_t>(r)));
        }
        case Float0:
            if (!drawn()) return fail("");
            return finish(Value(FloatBits(rng.Unit())));
        case Float: {
            const double lo = ops[0].f();
            const double below = ops[1].f();
            if (lo > below) {
                return fail(
                    "random.float: the smallest number is greater than the one to stay below");
            }
            if (!drawn()) return fail("");
            // One rounding per operation, in this order, as built programs compute it; the
            // package is compiled without contracting this into a fused multiply-add.
            double m = (below - lo) * rng.Unit() + lo;
            // Rounding can bring m up to below, which must stay out. Equal bounds also end here
            // and give lo, after one draw.
            if (m >= below) m = lo;
            return finish(Value(FloatBits(m)));
        }
        case Bool0:
            if (!drawn()) return fail("");
            return finish(Value(static_cast<int64_t>(rng.Next() >> 63)));
        case Bool: {
            if (!drawn()) return fail("");
            const double u = rng.Unit();
            return finish(Value(static_cast<int64_t>(u < ops[0].f())));
        }
        case Pick: {
            const List* l = reinterpret_cast<const List*>(ops[0].p);
            if (l->size() == 0) return fail("random.pick: the list is empty");
            if (!drawn()) return fail("");
            return finish(l->at(rng.Below(l->size())));
        }
        case PickStr: {
            const std::string_view s = ops[0].s();
            const int64_t count = CharCount(s);
            if (count == 0) return fail("random.pick: the str is empty");
            if (!drawn()) return fail("");
            const int64_t k = static_cast<int64_t>(rng.Below(static_cast<uint64_t>(count)));
            const size_t from = charStart(s, k);
            const size_t to = charStart(s.substr(from), 1) + from;
            return finish(MakeStr(s.substr(from, to - from)));
        }
        case Shuffle: {
            List* l = reinterpret_cast<List*>(ops[0].p);
            if (l->size() > 1 && !drawn()) return fail("");
            // Goes from the last element down, swapping each with one at or before it: three
            // elements take Below(3), then Below(2). Lists of 0 or 1 elements draw nothing, so
            // they need no seed.
            for (size_t j = l->size(); j-- > 1;) l->swap(j, rng.Below(j + 1));
            ops[0] = Value();
            return ops;
        }
        case Sample: {
            const List* l = reinterpret_cast<const List*>(ops[0].p);
            const int64_t want = ops[1].i;
            const int64_t size = static_cast<int64_t>(l->size());
            if (want < 0 || want > size) {
                return fail(support::Format("random.sample: can't take %d of %d elements", want,
                                            size));
            }
            if (want > 0 && !drawn()) return fail("");
            List* copy = l->copy();
            for (int64_t k = 0; k < want; k++) {
                // Shuffles just the first want places: 2 of 5 takes Below(5), then Below(4), so no
                // position is taken twice. The work is on a copy, which leaves the operand's order
                // as it was.
                const uint64_t j = static_cast<uint64_t>(k) +
                                   rng.Below(static_cast<uint64_t>(size - k));
                copy->swap(static_cast<size_t>(k), static_cast<size_t>(j));
            }
            List* result = copy->part(0, static_cast<size_t>(want));
            Release(&copy->h);
            return finish(Value::Adopt(&result->h));
        }
        default:
            return fail("");
    }
}

}  // namespace mivo::vm
