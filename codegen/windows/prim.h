#pragma once
// What the file and folder primitives of the Windows target share: the constants of CreateFileW
// and the attribute bits, and the frame of a primitive with its locals, its calls of kernel32
// and its answers. Internal to the Windows target.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "codegen/registry.h"
#include "codegen/windows/frame.h"
#include "codegen/windows/windows.h"

namespace mivo::codegen::win {

inline constexpr int32_t genericRead = int32_t(0x80000000);
inline constexpr int32_t genericWrite = 0x40000000;
inline constexpr int32_t appendData = 4;
inline constexpr int32_t listFolder = 1;  // FILE_LIST_DIRECTORY
inline constexpr int32_t readAttributes = 0x80;
inline constexpr int32_t writeAttributes = 0x100;
inline constexpr int32_t deleteAccess = 0x10000;
inline constexpr int32_t synchronize = 0x100000;
inline constexpr int32_t shareReadWrite = 3;
inline constexpr int32_t shareAll = 7;
inline constexpr int32_t createNew = 1, createAlways = 2, openExisting = 3, openAlways = 4;
inline constexpr int32_t attrReadOnly = 1;
inline constexpr int32_t attrFolder = 0x10;
inline constexpr int32_t attrNormal = 0x80;
inline constexpr int32_t attrReparse = 0x400;
inline constexpr int32_t flagOpenReparse = 0x00200000;
inline constexpr int32_t flagBackup = 0x02000000;

// The registers a primitive keeps by default: those its Linux counterpart's system call keeps,
// less the ones its contract answers in.
inline constexpr std::initializer_list<assembler::Reg> kKept = {
    assembler::rdx, assembler::rsi, assembler::rdi, assembler::r8, assembler::r9, assembler::r10};

// A primitive: a Frame on rsp, `frameBytes` from rsp (shadow space and stack arguments at
// rsp+0 to rsp+63, system records from rsp+64), the last `locals` words of which are its
// locals, named by their index.
struct prim : Frame {
    assembler::Program& p;
    savingFrame f;
    int32_t bytes;
    int32_t locals;

    // head, when given, emits code between the routine's label and its frame.
    prim(assembler::Program& program, runtime& r, const std::string& n, std::string_view contract,
         std::initializer_list<assembler::Reg> kept = kKept, int32_t frameBytes = 160,
         int32_t localWords = 4, const std::function<void()>& head = nullptr)
        : Frame(r, n, assembler::rsp),
          p(program),
          f(kept, frameBytes),
          bytes(frameBytes),
          locals(localWords) {
        Frame::head(contract);
        if (head) head();
        f.enter(t);
    }
    // The slot of local i.
    Slot local(int i) const { return bytes - 8 * locals + 8 * i; }
    void sys(std::string_view func) { callSystem(p, kernel32, func); }
    void store(int i, assembler::Reg r) { Frame::store(local(i), r); }
    void load(assembler::Reg r, int i) { Frame::load(r, local(i)); }
    // rax = os_kind of the last error, judged with the UTF-16 path in local i (or none).
    void kind(int pathLocal = -1) {
        if (pathLocal < 0) {
            t.Xor32(assembler::rcx, assembler::rcx);
        } else {
            load(assembler::rcx, pathLocal);
        }
        rt.call("os_kind");
    }
    // The UTF-16 form of the UTF-8 path in rdi into local i.
    void wide(int i) {
        rt.call("os_wpath");
        store(i, assembler::rax);
    }
    // Gives the block in local i back, keeping rax.
    void freeLocal(int i) { freeKeeping(local(i)); }
    void out() { f.leave(t); }
    // A BOOL answer: 0 when it holds, else -kind (with the path in local i, or none).
    void boolResult(int pathLocal = -1) {
        jumpOnResult(t, assembler::Cond::E, label("failed"));
        t.Xor32(assembler::rax, assembler::rax);
        t.Jmp(label("answer"));
        t.Label(label("failed"));
        kind(pathLocal);
        t.Label(label("answer"));
    }
    // CreateFileW(rcx = the UTF-16 path, access, share, disposition, flags): rax = the handle
    // or -1.
    void createFile(int32_t access, int32_t share, int32_t disposition, int32_t flags) {
        using namespace assembler;
        t.MovImm(rdx, access);
        t.MovImm(r8, share);
        t.Xor32(r9, r9);
        t.MovImm(rax, disposition);
        t.Store(rsp, 32, rax);
        t.MovImm(rax, flags);
        t.Store(rsp, 40, rax);
        t.StoreImm(rsp, 48, 0);
        sys("CreateFileW");
    }
};

}  // namespace mivo::codegen::win
