// Child processes and commands of built programs. A process record is a connection record
// whose socket is the channel to the child's standard input and output, with the child's id
// and its exit code in the two process words; reads and writes are those of connections.
// A command runs to its end in the target's mivo_exec.
#include <cstdint>
#include <string>
#include <utility>

#include "codegen/lower.h"
#include "codegen/net.h"
#include "ir/subops.h"

namespace mivo::codegen {

using namespace assembler;
using namespace conn;

void showProc(runtime& rt);

namespace {

// The record is built before the child starts, so a refused start still returns a process: its
// socket stays -1 and kExit holds the error number, which PROC_ERR then reads. kPid is written on
// success alone; after a failure it stays as newObject left it.
void procStart(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "proc_start",
                "rax = argv, rcx = env, rsi, rdx = the name -> rax = a new process");
    constexpr Slot argv = -8, env = -16, name = -24, len = -32, rec = -40, cargv = -48, cenv = -56;
    enter(*rt.p, 64);
    t.Store(rbp, argv, rax);
    t.Store(rbp, env, rcx);
    t.Store(rbp, name, rsi);
    t.Store(rbp, len, rdx);
    t.MovImm(rcx, kRecord);
    rt.newObject(ir::TypeProcess);
    t.Store(rbp, rec, rax);
    // A negative socket means there is no channel; the Shut code in procCode tests the sign and
    // skips the system call.
    t.StoreImm(rax, kSocket, -1);
    t.StoreImm(rax, kTimeout, -1);
    t.StoreImm(rax, kCap, kStartBuffer);
    t.Load(rcx, rbp, name);
    t.Store(rax, kName, rcx);
    t.Load(rcx, rbp, len);
    t.Store(rax, kName + 8, rcx);
    // The record keeps the name's pointer, so it takes a reference of its own; procCode drops the
    // operand's reference once this routine returns.
    t.Load(rax, rbp, name);
    rt.call("ref");
    t.MovImm(rcx, kStartBuffer);
    rt.call("alloc");
    t.Load(rcx, rbp, rec);
    t.Store(rcx, kBuffer, rax);
    startArrays(rt, argv, env, cargv, cenv);
    t.Load(rax, rbp, cargv);
    t.Load(rcx, rbp, cenv);
    rt.call("os_proc_start");
    t.Load(rcx, rbp, rec);
    // The system routine answers with one signed number: below zero is a negated error, otherwise
    // rax is the channel and rdx the child's id.
    t.Test(rax, rax);
    t.Jcc(Cond::S, ".Lps_failed");
    t.Store(rcx, kSocket, rax);
    t.Store(rcx, kPid, rdx);
    t.Jmp(".Lps_free");
    t.Label(".Lps_failed");
    // The error is kept as a positive number, so an answer of -2 is stored as 2.
    t.Neg(rax);
    t.Store(rcx, kExit, rax);
    // Both outcomes meet here, because the C copies of argv and env have to be freed whether or
    // not the child started.
    t.Label(".Lps_free");
    t.Load(rax, rbp, cargv);
    rt.call("cstrs_free");
    t.Load(rax, rbp, cenv);
    rt.call("cstrs_free");
    t.Load(rax, rbp, rec);
    leave(*rt.p);
}

// A nonzero kPid marks a child not yet collected. The first wait that gets an end stores the code
// and clears the id, so a second wait returns the stored code without asking the system.
void procWait(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "proc_wait", "rax = a process -> rax = its exit code");
    constexpr Slot kProcess = -8;
    enter(*rt.p, 16);
    t.Store(rbp, kProcess, rax);
    t.Label(".Lpw_again");
    // The id is read again on each round: if another wait collected the child during the pause,
    // the loop ends with the code that wait stored.
    t.Load(rax, rbp, kProcess);
    t.Load(rcx, rax, kPid);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lpw_done");
    t.Mov(rax, rcx);
    t.MovImm(rcx, rt.co ? 1 : 0);
    rt.call("os_proc_wait");
    // -3 asks again at once, while -1 pauses first and then asks again.
    t.CmpImm(rax, -3);
    t.Jcc(Cond::E, ".Lpw_again");
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, ".Lpw_ended");
    t.MovImm(rax, 10);
    rt.call("pause");
    t.Jmp(".Lpw_again");
    t.Label(".Lpw_ended");
    // A wait the system refused has no code to give: it never reads as a success.
    t.CmpImm(rax, -2);
    t.Jcc(Cond::NE, ".Lpw_code");
    t.MovImm(rax, -1);
    t.Label(".Lpw_code");
    t.Load(rcx, rbp, kProcess);
    t.Store(rcx, kExit, rax);
    // With the id cleared, later waits, kills and the release skip the system calls, so they can't
    // reach another process that was given the same id.
    t.StoreImm(rcx, kPid, 0);
    t.Label(".Lpw_done");
    t.Load(rax, rbp, kProcess);
    t.Load(rax, rax, kExit);
    leave(*rt.p);
}

// The order matters: kill first, or the wait could last as long as the child cares to run, and
// reap before rel_tcp, because the id is read from the record that rel_tcp frees.
void relProc(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "rel_proc", "rax = a process: kill and reap it if it runs, close and free it");
    constexpr Slot kProcess = -8;
    enter(*rt.p, 16);
    t.Store(rbp, kProcess, rax);
    t.Load(rcx, rax, kPid);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, ".Lrp_rel");
    t.Mov(rax, rcx);
    rt.call("os_proc_kill");
    t.Load(rax, rbp, kProcess);
    t.Load(rax, rax, kPid);
    t.Xor32(rcx, rcx);
    rt.call("os_proc_wait");
    t.Label(".Lrp_rel");
    t.Load(rax, rbp, kProcess);
    rt.call("rel_tcp");
    leave(*rt.p);
}

// Makes two kinds of block: the pointer array and one copy for each str. Neither the closing 0 nor
// the NUL bytes are stored here, so both depend on alloc giving zeroed memory.
void cstrs(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "cstrs",
                "rax = a [str] -> rax = an array of pointers to NUL-terminated copies, 0 after "
                "the last (cstrs_free frees it)");
    constexpr Slot list = -8, array = -16, i = -24;
    enter(*rt.p, 32);
    t.Store(rbp, list, rax);
    t.Load(rcx, rax, 8);
    // One entry more than the list has, 8 bytes each: 3 strs take (3 + 1) * 8 = 32 bytes.
    t.Inc(rcx);
    t.ShlImm(rcx, 3);
    rt.call("alloc");
    t.Store(rbp, array, rax);
    t.StoreImm(rbp, i, 0);
    t.Label(".Lcstrs_next");
    t.Load(rax, rbp, list);
    t.Load(rcx, rbp, i);
    strListItem(t, rax, rcx, rdx, rdx, ".Lcstrs_done");
    t.Load(rcx, rdx, 8);
    t.Inc(rcx);
    rt.call("alloc");
    // The copy moves rdi forward, while rax keeps the start of the block for the store into the
    // array.
    t.Mov(rdi, rax);
    // The element's address is worked out again, since rdx need not survive alloc. An element is
    // 16 bytes, pointer then length, so element 2 lies 32 bytes into the storage.
    t.Load(rdx, rbp, list);
    t.Load(rdx, rdx, 0);
    t.Load(rcx, rbp, i);
    t.ShlImm(rcx, 4);
    t.Add(rdx, rcx);
    t.Load(rsi, rdx, 0);
    t.Load(rcx, rdx, 8);
    t.RepMovsb();
    t.Load(rcx, rbp, i);
    t.Load(rdx, rbp, array);
    t.ShlImm(rcx, 3);
    t.Add(rdx, rcx);
    t.Store(rdx, 0, rax);
    t.Load(rcx, rbp, i);
    t.Inc(rcx);
    t.Store(rbp, i, rcx);
    t.Jmp(".Lcstrs_next");
    t.Label(".Lcstrs_done");
    t.Load(rax, rbp, array);
    leave(*rt.p);
}

// Walks the array up to its 0 entry, so no length is needed; for an empty list the first entry is
// already 0 and just the array is freed. The array goes last, as it holds the pointers to the
// copies.
void cstrsFree(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "cstrs_free", "rax = what cstrs made: free it");
    // The frame: the array, the entry whose copy is freed next.
    constexpr Slot kArray = -8, kEntry = -16;
    enter(*rt.p, 16);
    t.Store(rbp, kArray, rax);
    t.Store(rbp, kEntry, rax);
    t.Label(".Lcstrsf_next");
    t.Load(rcx, rbp, kEntry);
    t.Load(rax, rcx, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Lcstrsf_done");
    rt.call("free");
    t.Load(rcx, rbp, kEntry);
    t.AddImm(rcx, 8);
    t.Store(rbp, kEntry, rcx);
    t.Jmp(".Lcstrsf_next");
    t.Label(".Lcstrsf_done");
    t.Load(rax, rbp, kArray);
    rt.call("free");
    leave(*rt.p);
}

void execResult(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "exec_result",
                "rsi, rdx = stdout, rdi, rcx = stderr, r8 = exit code -> rax = a new [str]: "
                "stdout, stderr, the code as text");
    constexpr Slot out = -8, outLen = -16, err = -24, errLen = -32, code = -40, list = -48,
                   num = -56;
    enter(*rt.p, 64);
    t.Store(rbp, out, rsi);
    t.Store(rbp, outLen, rdx);
    t.Store(rbp, err, rdi);
    t.Store(rbp, errLen, rcx);
    t.Store(rbp, code, r8);
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    t.Store(rbp, list, rax);
    t.Load(rsi, rbp, out);
    t.Load(rdx, rbp, outLen);
    rt.call("make_str");
    appendText(rt, rbp, list);
    t.Load(rsi, rbp, err);
    t.Load(rdx, rbp, errLen);
    rt.call("make_str");
    appendText(rt, rbp, list);
    // 24 bytes are enough for the longest 64-bit number, -9223372036854775808, which has 20
    // characters.
    t.MovImm(rcx, 24);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, num, rax);
    t.Mov(rdi, rax);
    t.Load(rax, rbp, code);
    rt.call("itoa");
    // itoa leaves rdi just past the last digit, so the length is rdi minus the start: 3 for code
    // 127.
    t.Mov(rdx, rdi);
    t.Load(rax, rbp, num);
    t.Sub(rdx, rax);
    appendText(rt, rbp, list);
    t.Load(rax, rbp, list);
    leave(*rt.p);
}

}  // namespace

// The four numbers are offsets in the caller's frame, so rbp must be that frame. The caller owns
// both new arrays and gives them to cstrs_free.
void startArrays(runtime& rt, int32_t argv, int32_t env, int32_t cargv, int32_t cenv) {
    Text& t = rt.p->Text;
    for (auto [list, array] : {std::pair{argv, cargv}, std::pair{env, cenv}}) {
        t.Load(rax, rbp, list);
        rt.call("cstrs");
        t.Store(rbp, array, rax);
    }
}

void procRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"proc_start", procStart},   {"proc_wait", procWait}, {"rel_proc", relProc},
        {"show_proc", showProc},     {"cstrs", cstrs},        {"cstrs_free", cstrsFree},
        {"exec_result", execResult},
    };
    f.add(routines);
    f.add("exec", [](runtime& rt) { rt.os->exec(*rt.p, rt); });
    // These names share one emitter of the target, which gets the name to tell them apart.
    for (std::string_view n : {"os_proc_start", "os_proc_kill", "os_proc_shut", "os_proc_wait",
                               "os_pipe_recv", "os_pipe_send", "os_pipe_close"})
        f.add(n, [](runtime& rt, const std::string& name) { rt.os->proc(*rt.p, rt, name); });
}

bool procSub(int64_t b) {
    const ir::TcpSub sub = ir::TcpSub(b);
    return sub == ir::TcpSub::Shut || sub == ir::TcpSub::Wait || sub == ir::TcpSub::Kill;
}

// Has to accept just what procCode can lower, since procCode takes a TCP sub-operation other than
// Shut and Wait for a kill.
bool procOp(const ir::Instr& in) {
    return ir::InFamily(in.Op, ir::Family::Proc) || (in.Op == ir::TCP && procSub(in.B));
}

void procCode(Program& p, runtime& rt, const ir::Instr& in) {
    Text& t = p.Text;
    switch (in.Op) {
        case ir::PROC:
            word(t, rax, 3);
            word(t, rcx, 2);
            word(t, rsi, 1);
            word(t, rdx, 0);
            rt.call("proc_start");
            // Four words leave the stack, but word 0 is the name's length and no reference, so it
            // isn't in the drop list.
            done(p, rt, 4, {1, 2, 3}, {rax});
            return;
        case ir::PROC_ERR: {
            const std::string running = rt.uniq(".Lprocerr");
            word(t, rcx, 0);
            // The answer is 0 while the child has an id; the exit word is loaded just when there
            // is none.
            t.Xor32(rax, rax);
            t.Load(rdx, rcx, kPid);
            t.Test(rdx, rdx);
            t.Jcc(Cond::NE, running);
            t.Load(rax, rcx, kExit);
            t.Label(running);
            done(p, rt, 1, {0}, {rax});
            return;
        }
        case ir::EXEC:
            word(t, rcx, 0);
            word(t, rax, 1);
            rt.call("exec");
            done(p, rt, 2, {0, 1}, {rax});
            return;
        default:
            break;
    }
    switch (ir::TcpSub(in.B)) {
        case ir::TcpSub::Shut: {
            const std::string shut = rt.uniq(".Lshut");
            word(t, rcx, 0);
            t.Load(rax, rcx, kSocket);
            t.Test(rax, rax);
            t.Jcc(Cond::S, shut);
            rt.call("os_proc_shut");
            t.Label(shut);
            done(p, rt, 1, {0}, {});
            return;
        }
        case ir::TcpSub::Wait:
            word(t, rax, 0);
            rt.call("proc_wait");
            done(p, rt, 1, {0}, {rax});
            return;
        default: {
            const std::string kill = rt.uniq(".Lkill");
            word(t, rax, 0);
            t.Load(rax, rax, kPid);
            t.Test(rax, rax);
            // An id of 0 means the child was already collected. A kill leaves the id in place, so
            // that a later wait or the release can still reap the child.
            t.Jcc(Cond::E, kill);
            rt.call("os_proc_kill");
            t.Label(kill);
            done(p, rt, 1, {0}, {});
            return;
        }
    }
}

}  // namespace mivo::codegen
