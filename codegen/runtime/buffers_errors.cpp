// The raisers of the buffer messages, each built from a template of text pieces by one builder:
// "%a", "%b" and "%c" take the numbers in r10, r11 and rcx, "%s" adds an "s" unless the number
// just before it is 1. The same builder makes the vector routines' length raiser.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/buffers.h"
#include "codegen/errors.h"
#include "codegen/runtime/buffers.h"
#include "support/format.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

struct bufTemplate {
    std::string_view name;
    std::vector<std::string_view> pieces;
    int64_t code;
};

const std::vector<bufTemplate>& templates() {
    static const std::vector<bufTemplate> table = {
        {"buf_err_read_neg", {"cannot read ", "%a", " bytes"}, 13},
        {"buf_err_skip_neg", {"cannot skip ", "%a", " bytes"}, 13},
        {"buf_err_read_end",
         {"cannot read ", "%a", " byte", "%s", " at position ", "%b", ": the buffer has ", "%c"},
         13},
        {"buf_err_skip_end",
         {"cannot skip ", "%a", " byte", "%s", " at position ", "%b", ": the buffer has ", "%c"},
         13},
        {"buf_err_int_size", {"an int takes 1 to 8 bytes, not ", "%a"}, 13},
        {"buf_err_float", {"a float takes 8 bytes, or 4 (a 32-bit float), not ", "%a"}, 13},
        {"buf_err_fit", {"%a", " does not fit in ", "%b", " byte", "%s"}, 13},
        {"buf_err_delimiter",
         {"no byte ", "%a", " after position ", "%b", ": the buffer has ", "%c"},
         13},
        // The vector routines' length check.
        {"vec_err_len", {"the vecs have different lengths: ", "%a", " and ", "%b"}, 11},
    };
    return table;
}

}  // namespace

void bufError(runtime& rt, const std::string& name, std::span<const std::string_view> pieces,
              int64_t code) {
    Text& t = rt.p->Text;
    routineHead(
        t, name,
        support::Format("r10, r11, rcx = the numbers, r8/r9 = position: raise error %d", code));
    // The frame: the numbers %a, %b and %c, the position (two words), the message, and the
    // number written last, which a plural %s looks at.
    constexpr Slot kNumberA = -8, kNumberB = -16, kNumberC = -24, kPos = -32, kMessage = -48,
                   kLastNumber = -56;
    enter(*rt.p, 64);
    storeSlots(t, {{kNumberA, r10}, {kNumberB, r11}, {kNumberC, rcx}, {kPos, r8}, {kPos - 8, r9}});
    // 160 bytes: the longest template's text and three numbers of 20 characters fit.
    t.MovImm(rcx, 160);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, kMessage, rax);
    t.Mov(rdi, rax);
    for (size_t i = 0; i < pieces.size(); i++) {
        const std::string_view piece = pieces[i];
        if (piece == "%a" || piece == "%b" || piece == "%c") {
            t.Load(rax, rbp, kNumberA - 8 * int32_t(piece[1] - 'a'));
            t.Store(rbp, kLastNumber, rax);
            rt.call("itoa");
        } else if (piece == "%s") {
            const std::string one = support::Format(".L%s_%d", name, int64_t(i));
            t.Load(rax, rbp, kLastNumber);
            t.CmpImm(rax, 1);
            t.Jcc(Cond::E, one);
            t.StoreByteImm(rdi, 0, 's');
            t.Inc(rdi);
            t.Label(one);
        } else {
            rt.putConst(support::Format("mivo_be_%s_%d", name, int64_t(i)), piece);
        }
    }
    raiseNew(rt, code, kMessage, kPos);
}

void bufErrorRoutines(routineFamily& f) {
    for (const bufTemplate& m : templates()) {
        f.add(m.name,
              [&m](runtime& rt, const std::string& name) { bufError(rt, name, m.pieces, m.code); });
    }
}

void bufRoutines(routineFamily& f) {
    bufErrorRoutines(f);
    bufObjectRoutines(f);
    bufReadRoutines(f);
}

}  // namespace mivo::codegen
