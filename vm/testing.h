#pragma once
// Test support: a builder of IR programs instruction by instruction, and a runner that gives
// what a program printed and how it ended.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ir/program.h"
#include "vm/vm.h"

namespace mivo::vm::testing {

class Builder {
  public:
    // Appends an instruction and gives its index.
    int64_t Op(ir::Op op, int64_t arg = 0, int64_t b = 0, ir::Type t = 0) {
        p.Code.push_back(ir::Instr{op, arg, b, t});
        return static_cast<int64_t>(p.Code.size()) - 1;
    }
    // The index of a text in Strings, added once.
    int64_t Str(const std::string& text) {
        for (size_t k = 0; k < p.Strings.size(); k++) {
            if (p.Strings[k] == text) return static_cast<int64_t>(k);
        }
        p.Strings.push_back(text);
        return static_cast<int64_t>(p.Strings.size()) - 1;
    }
    // The position text "main.mivo:line:col".
    int64_t At(int line, int col) {
        return Str("main.mivo:" + std::to_string(line) + ":" + std::to_string(col));
    }
    int64_t Here() const { return static_cast<int64_t>(p.Code.size()); }
    void Patch(int64_t at, int64_t arg) { p.Code[at].Arg = arg; }

    int64_t PushInt(int64_t n) { return Op(ir::PUSH_INT, n); }
    int64_t PushStr(const std::string& text) { return Op(ir::PUSH_STR, Str(text)); }
    int64_t PushFloat(double d) {
        int64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return Op(ir::PUSH_FLOAT, bits);
    }

    // Declares a function whose body comes later (Body); parameters take slots 0, 1...
    int64_t Declare(const std::string& name, int params, int64_t slots) {
        ir::Func f;
        f.Name = name;
        for (int k = 0; k < params; k++) {
            f.Params.push_back(ir::TypeInt);
            std::string param = "p";  // built in two steps: a false -Wrestrict of optimized builds
            param += std::to_string(k);
            f.ParamNames.push_back(param);
            f.ParamSlots.push_back(k);
        }
        f.Slots = slots;
        p.Funcs.push_back(f);
        return static_cast<int64_t>(p.Funcs.size()) - 1;
    }
    // Starts the body of function n here with its FUNC. As in compiled programs, bodies follow
    // the top-level code and its HALT.
    void Body(int64_t n) {
        p.Funcs[n].Entry = Here();
        Op(ir::FUNC, n);
    }

    ir::Program p;
};

struct Outcome {
    std::string out;
    std::string err;       // the failure's message, empty when the run succeeded
    bool runtime = false;  // the failure is a RuntimeError
};

inline Outcome Run(const ir::Program& program, const std::vector<std::string>& args = {},
                   const std::string& input = "") {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    std::FILE* in = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    support::Error err = RunWith(program, args, in, out);
    std::fclose(out);
    std::fclose(in);
    Outcome o;
    o.out.assign(buf, len);
    std::free(buf);
    if (err) {
        o.err = err.Message();
        o.runtime = err.As<RuntimeError>() != nullptr;
    }
    return o;
}

// count(n): if n == 0 { return 0 }; return count(n - 1) + 1, as function `f`.
inline void CountBody(Builder& b, int64_t f) {
    b.Body(f);
    b.Op(ir::LOAD_INT, 0);
    b.PushInt(0);
    b.Op(ir::EQ);
    const int64_t skip = b.Op(ir::JUMP_IF_FALSE, 0);
    b.PushInt(0);
    b.Op(ir::RET, 1);
    b.Patch(skip, b.Here());
    b.Op(ir::LOAD_INT, 0);
    b.PushInt(1);
    b.Op(ir::SUB);
    b.Op(ir::CALL, f, b.At(3, 12));
    b.PushInt(1);
    b.Op(ir::ADD);
    b.Op(ir::RET, 1);
}

// A program written by build, and what its run must give: the output of a run that succeeds,
// or the message of a toolchain fault.
struct BuiltCase {
    std::string name;
    std::function<void(Builder&)> build;
    std::string want;
};

inline void ExpectOutputs(std::span<const BuiltCase> cases) {
    for (const BuiltCase& c : cases) {
        Builder b;
        c.build(b);
        const Outcome o = Run(b.p);
        EXPECT_EQ(o.err, "") << c.name;
        EXPECT_EQ(o.out, c.want) << c.name;
    }
}

inline void ExpectFaults(std::span<const BuiltCase> cases) {
    for (const BuiltCase& c : cases) {
        Builder b;
        c.build(b);
        const Outcome o = Run(b.p);
        EXPECT_EQ(o.err, c.want) << c.name;
        EXPECT_FALSE(o.runtime) << c.name;
    }
}

}  // namespace mivo::vm::testing
