// Open file handles in built programs. A handle is a counted object of four words: the
// descriptor (-1 once closed), the read-only flag, and the path text it was opened with, which
// it holds a reference to and names in every error. Files are read and written only at the
// positions the program gives; a handle has no position of its own.
#include "codegen/handles.h"

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "codegen/files.h"
#include "codegen/registry.h"
#include "ir/subops.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

// The words of a handle object.
constexpr int32_t hFd = 0;
constexpr int32_t hReadOnly = 8;
constexpr int32_t hPath = 16;  // and its length at 24

// Above this many bytes, a read of a regular file asks for no more room than the file has.
constexpr int32_t kClipAbove = 0x100000;

// File operation numbers of the messages.
constexpr int64_t opRead = 0, opWrite = 1, opSize = 4, opOpen = 5, opCut = 6, opSync = 7,
                  opLock = 8, opMap = 11;

// The words of a buffer object that a map fills: its bytes (a block from mivo_alloc that the
// buffer owns), how many it holds and how many it has room for.
constexpr int32_t bufData = 0, bufLen = 8, bufCap = 16;

// The frame of every routine that takes a handle: what the error exit needs, then room for
// the routine's own words at fA and below.
constexpr int32_t fHandle = -8;
constexpr int32_t fPos = -16;   // and its length at -24
constexpr int32_t fPath = -32;  // and its length at -40
constexpr int32_t fA = -48, fB = -56, fC = -64, fD = -72;
constexpr int32_t kFrame = 80;

// One routine on a handle: its frame, its checks and its one error exit.
struct handleRoutineFrame : Frame {
    int64_t op;

    handleRoutineFrame(runtime& r, std::string routine, int64_t operation)
        : Frame(r, std::move(routine)), op(operation) {}

    // The frame, the handle, the position text and the path, kept for the error exit; only
    // r11 changes.
    void enterFrame() const {
        enter(*rt.p, kFrame);
        store(fHandle, rax);
        store(fPos, r8);
        store(fPos - 8, r9);
        t.Load(r11, rax, hPath);
        store(fPath, r11);
        t.Load(r11, rax, hPath + 8);
        store(fPath - 8, r11);
    }

    // rdi = the descriptor, or to the error exit with "it is closed".
    void openCheck() const {
        load(rax, fHandle);
        t.Load(rdi, rax, hFd);
        t.Test(rdi, rdi);
        t.Jcc(Cond::L, label("closed"));
    }

    // To the error exit with "permission denied" when the handle may only be read.
    void writableCheck() const {
        load(rax, fHandle);
        t.Load(rax, rax, hReadOnly);
        t.Test(rax, rax);
        t.Jcc(Cond::NE, label("denied"));
    }

    // read and map: the frame with the file position (rcx) at fA and the count (rdx) at fB,
    // the descriptor in rdi, and "invalid position" when either is negative.
    void enterPositioned() const {
        enterFrame();
        store(fA, rcx);
        store(fB, rdx);
        openCheck();
        load(rax, fA);
        t.Or(rax, rdx);
        t.Jcc(Cond::L, label("bad"));
    }

    // rax = the file's size: the count at fB becomes no more than the bytes from the file
    // position on (0 when it lies at or after the end), and is left in rax.
    void clipToSize() const {
        load(rcx, fA);
        t.Sub(rax, rcx);
        t.Jcc(Cond::GE, label("left"));
        t.Xor32(rax, rax);
        t.Label(label("left"));
        load(rcx, fB);
        t.Cmp(rax, rcx);
        t.Jcc(Cond::L, label("clipped"));
        t.Mov(rax, rcx);
        t.Label(label("clipped"));
        store(fB, rax);
    }

    // rdi = the handle's descriptor, then a call of the primitive; a negative result goes to
    // `failed`, with the flags of its test kept.
    void callOnFd(std::string_view primitive, const std::string& failed) const {
        load(rax, fHandle);
        t.Load(rdi, rax, hFd);
        callOrFail(rt, primitive, failed);
    }

    // <stem>_error: the -kind in rax goes to the error exit once the object in fC is given
    // back through mivo_<release>.
    void releaseOnError(std::string_view release) const {
        t.Label(label("error"));
        store(fD, rax);
        load(rax, fC);
        rt.call(release);
        load(rax, fD);
        t.Jmp(label("fail"));
    }

    // The kinds the routine gives itself, then the error exit, reached with rax = -kind.
    void tails() const {
        t.Label(label("bad"));
        t.MovImm(rax, -7);
        t.Jmp(label("fail"));
        t.Label(label("denied"));
        t.MovImm(rax, -2);
        t.Jmp(label("fail"));
        t.Label(label("closed"));
        t.MovImm(rax, -8);
        t.Label(label("fail"));
        raiseFileError(rt, op, fPath, fPos);
    }
};

void handleOpen(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "handle_open", "rsi, rdx = path, r8/r9 = position -> rax = a new handle");
    // The path, the position text, the path copy, the descriptor (then the new handle) and the
    // read-only flag.
    constexpr Slot path = -8, pos = -24, copy = -40, fd = -48, readOnly = -56;
    enter(*rt.p, 64);
    t.Store(rbp, path, rsi);
    t.Store(rbp, path - 8, rdx);
    t.Store(rbp, pos, r8);
    t.Store(rbp, pos - 8, r9);
    pathCopy(rt, copy, ".Lhandle_open_fail");
    rt.call("os_hopen");
    t.Push(rax);
    t.Push(rcx);
    t.Load(rax, rbp, copy);
    rt.call("free");
    t.Pop(rcx);
    t.Pop(rax);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Lhandle_open_fail");
    t.Store(rbp, fd, rax);
    t.Store(rbp, readOnly, rcx);
    t.MovImm(rcx, 32);
    rt.newObject(ir::TypeHandle);
    t.Load(rcx, rbp, fd);
    t.Store(rax, hFd, rcx);
    t.Load(rcx, rbp, readOnly);
    t.Store(rax, hReadOnly, rcx);
    t.Load(rcx, rbp, path);
    t.Store(rax, hPath, rcx);
    t.Load(rcx, rbp, path - 8);
    t.Store(rax, hPath + 8, rcx);
    t.Store(rbp, fd, rax);
    t.Load(rax, rbp, path);
    rt.call("ref");
    t.Load(rax, rbp, fd);
    leave(*rt.p);
    t.Label(".Lhandle_open_fail");
    // Opening creates a missing file, so "not found" means its folder is missing.
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, ".Lhandle_open_raise");
    t.MovImm(rax, -6);
    t.Label(".Lhandle_open_raise");
    raiseFileError(rt, opOpen, path, pos);
}

void handleRead(runtime& rt) {
    Text& t = rt.p->Text;
    const handleRoutineFrame h{rt, "handle_read", opRead};
    h.head(
        "rax = handle, rcx = position, rdx = how many, r8/r9 = position in the program -> rax, "
        "rdx = the bytes read (a new str)");
    // fA the file position, fB the count, fC the result, fD the bytes read so far.
    h.enterPositioned();
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, h.label("empty"));
    t.Comment("more than 1 MiB: no more room than a regular file has");
    t.CmpImm(rdx, kClipAbove);
    t.Jcc(Cond::LE, h.label("room"));
    callOrFail(rt, "os_hstat", h.label("fail"));
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, h.label("room"));
    h.clipToSize();
    t.Test(rax, rax);
    t.Jcc(Cond::E, h.label("empty"));
    t.Label(h.label("room"));
    t.Load(rcx, rbp, fB);
    rt.newObject(ir::TypeStr);
    t.Store(rbp, fC, rax);
    t.StoreImm(rbp, fD, 0);
    t.Label(h.label("loop"));
    t.Load(rcx, rbp, fD);
    t.Load(rdx, rbp, fB);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::E, h.label("done"));
    t.Sub(rdx, rcx);
    t.Load(rsi, rbp, fC);
    t.Add(rsi, rcx);
    t.Load(r10, rbp, fA);
    t.Add(r10, rcx);
    h.callOnFd("os_pread", h.label("error"));
    t.Jcc(Cond::E, h.label("done"));
    t.Load(rcx, rbp, fD);
    t.Add(rcx, rax);
    t.Store(rbp, fD, rcx);
    t.Jmp(h.label("loop"));
    t.Label(h.label("done"));
    t.Load(rax, rbp, fC);
    t.Load(rdx, rbp, fD);
    leave(*rt.p);
    t.Label(h.label("empty"));
    rt.ascii("mivo_empty", "");
    t.LeaRIP(rax, "mivo_empty");
    t.Xor32(rdx, rdx);
    leave(*rt.p);
    h.releaseOnError("rc_free");
    h.tails();
}

void handleWrite(runtime& rt) {
    Text& t = rt.p->Text;
    const handleRoutineFrame h{rt, "handle_write", opWrite};
    h.head("rax = handle, rcx = position, rsi, rdx = data, r8/r9 = position in the program");
    // fA the file position, fB the data still to write, fC how many bytes.
    h.enterFrame();
    t.Store(rbp, fA, rcx);
    t.Store(rbp, fB, rsi);
    t.Store(rbp, fC, rdx);
    h.openCheck();
    t.Load(rax, rbp, fA);
    t.Test(rax, rax);
    t.Jcc(Cond::L, h.label("bad"));
    h.writableCheck();
    t.Label(h.label("loop"));
    t.Load(rdx, rbp, fC);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, h.label("done"));
    t.Load(rsi, rbp, fB);
    t.Load(r10, rbp, fA);
    h.callOnFd("os_pwrite", h.label("fail"));
    // A write that moves nothing would be repeated for ever: it is a failure of its own.
    t.Jcc(Cond::E, h.label("stuck"));
    t.Load(rcx, rbp, fA);
    t.Add(rcx, rax);
    t.Store(rbp, fA, rcx);
    t.Load(rcx, rbp, fB);
    t.Add(rcx, rax);
    t.Store(rbp, fB, rcx);
    t.Load(rcx, rbp, fC);
    t.Sub(rcx, rax);
    t.Store(rbp, fC, rcx);
    t.Jmp(h.label("loop"));
    t.Label(h.label("done"));
    leave(*rt.p);
    t.Label(h.label("stuck"));
    t.MovImm(rax, -100);
    t.Jmp(h.label("fail"));
    h.tails();
}

// size, cut and sync: one check or two, one primitive.
void handleSimple(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const bool cut = name == "handle_cut";
    const bool size = name == "handle_size";
    const handleRoutineFrame h{rt, name, size ? opSize : cut ? opCut : opSync};
    if (size) {
        routineHead(t, name, "rax = handle, r8/r9 = position -> rax = its size");
    } else if (cut) {
        routineHead(t, name, "rax = handle, rcx = the new size, r8/r9 = position");
    } else {
        routineHead(t, name, "rax = handle, r8/r9 = position: wait until what was written is on the disk");
    }
    h.enterFrame();
    t.Store(rbp, fA, rcx);
    h.openCheck();
    if (cut) {
        t.Load(rsi, rbp, fA);
        t.Test(rsi, rsi);
        t.Jcc(Cond::L, h.label("bad"));
        h.writableCheck();
        t.Load(rax, rbp, fHandle);
        t.Load(rdi, rax, hFd);
        t.Load(rsi, rbp, fA);
    }
    rt.call(size ? "os_hstat" : cut ? "os_ftrunc" : "os_fsync");
    t.Test(rax, rax);
    t.Jcc(Cond::L, h.label("fail"));
    leave(*rt.p);
    h.tails();
}

void handleLock(runtime& rt) {
    Text& t = rt.p->Text;
    const handleRoutineFrame h{rt, "handle_lock", opLock};
    h.head(
        "rax = handle, rsi = position, rdx = count, rcx = 0 share / 1 own / 2 release, r8/r9 = "
        "position in the program -> rax = 1 if it got it");
    // fA the position, fB the count, fC the mode.
    h.enterFrame();
    t.Store(rbp, fA, rsi);
    t.Store(rbp, fB, rdx);
    t.Store(rbp, fC, rcx);
    h.openCheck();
    t.Load(rsi, rbp, fA);
    t.Test(rsi, rsi);
    t.Jcc(Cond::L, h.label("bad"));
    t.Load(rdx, rbp, fB);
    t.Test(rdx, rdx);
    t.Jcc(Cond::LE, h.label("bad"));
    t.Load(rcx, rbp, fC);
    rt.call("os_flock");
    // Giving a range up is never refused.
    t.Load(rcx, rbp, fC);
    t.CmpImm(rcx, 2);
    t.Jcc(Cond::E, h.label("done"));
    t.Test(rax, rax);
    t.Jcc(Cond::L, h.label("fail"));
    t.Label(h.label("done"));
    leave(*rt.p);
    h.tails();
}

// map: a buffer of the program's own copy of the range. A mapping of the file would die of
// SIGBUS once another program cut the file short under it; a copy keeps its bytes.
void handleMap(runtime& rt) {
    Text& t = rt.p->Text;
    const handleRoutineFrame h{rt, "handle_map", opMap};
    h.head(
        "rax = handle, rcx = position, rdx = how many, r8/r9 = position in the program -> rax = "
        "a new buffer of a copy of the file's bytes");
    // fA the file position, fB the count, fC the buffer, fD a kind kept.
    h.enterPositioned();
    t.Comment("no more than the file has");
    callOrFail(rt, "os_hstat", h.label("fail"));
    h.clipToSize();
    rt.call("buf_new");
    t.Store(rbp, fC, rax);
    t.Load(rcx, rbp, fB);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, h.label("done"));
    rt.call("alloc");
    t.Load(rcx, rbp, fC);
    t.Store(rcx, bufData, rax);
    t.Load(rax, rbp, fB);
    t.Store(rcx, bufCap, rax);
    t.Label(h.label("loop"));
    t.Load(rcx, rbp, fC);
    t.Load(rsi, rcx, bufData);
    t.Load(rax, rcx, bufLen);
    t.Load(rdx, rbp, fB);
    t.Cmp(rax, rdx);
    t.Jcc(Cond::E, h.label("done"));
    t.Sub(rdx, rax);
    t.Add(rsi, rax);
    t.Load(r10, rbp, fA);
    t.Add(r10, rax);
    h.callOnFd("os_pread", h.label("error"));
    // The end came early: the file was cut meanwhile, and the buffer holds what there was.
    t.Jcc(Cond::E, h.label("done"));
    t.Load(rcx, rbp, fC);
    t.Load(rdx, rcx, bufLen);
    t.Add(rdx, rax);
    t.Store(rcx, bufLen, rdx);
    t.Jmp(h.label("loop"));
    t.Label(h.label("done"));
    t.Load(rax, rbp, fC);
    leave(*rt.p);
    h.releaseOnError("unref");
    h.tails();
}

void handleClose(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "handle_close", "rax = handle: close it, if it is open");
    t.Load(rdi, rax, hFd);
    t.Test(rdi, rdi);
    t.Jcc(Cond::L, ".Lhandle_close_done");
    // Marked closed first: whatever close answers, the descriptor is not ours any more.
    t.StoreImm(rax, hFd, -1);
    rt.call("os_close");
    t.Label(".Lhandle_close_done");
    t.Ret();
}

void relHandle(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "rel_handle", "rax = a handle: close it, free its path, then it");
    constexpr Slot handle = -8;
    enter(*rt.p, 16);
    t.Store(rbp, handle, rax);
    rt.call("handle_close");
    t.Load(rax, rbp, handle);
    t.Load(rax, rax, hPath);
    rt.call("unref");
    t.Load(rax, rbp, handle);
    rt.call("rc_free");
    leave(*rt.p);
}

void showHandle(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "show_handle", "rax = a handle; writes handle(path)");
    constexpr Slot handle = -8;
    enter(*rt.p, 16);
    t.Store(rbp, handle, rax);
    rt.write("mivo_handle_show", "handle(");
    t.Load(rax, rbp, handle);
    t.Load(rsi, rax, hPath);
    t.Load(rdx, rax, hPath + 8);
    rt.call("out");
    rt.write("mivo_buf_close", ")");
    leave(*rt.p);
}

// The target primitives that the handle routines request.
const std::set<std::string, std::less<>> kTargetNames = {"os_hopen",  "os_pread", "os_pwrite",
                                                         "os_ftrunc", "os_hstat", "os_flock"};

}  // namespace

void handleRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"handle_lock", handleLock}, {"handle_map", handleMap},     {"handle_close", handleClose},
        {"rel_handle", relHandle},   {"show_handle", showHandle},   {"handle_open", handleOpen},
        {"handle_read", handleRead}, {"handle_write", handleWrite},
    };
    f.add(routines);
    for (std::string_view n : {"handle_size", "handle_cut", "handle_sync"}) f.add(n, handleSimple);
    for (std::string_view n : kTargetNames)
        f.add(n, [](runtime& rt, const std::string& name) { rt.os->file(*rt.p, rt, name); });
}

void handleCode(Program& p, runtime& rt, const ir::Instr& in,
                const std::function<void()>& position) {
    Text& t = p.Text;
    if (in.Op == ir::FILE_OPEN) {
        t.Load(rsi, rsp, 8);
        t.Load(rdx, rsp, 0);
        position();
        rt.call("handle_open");
        done(p, rt, 2, {1}, {rax});
        return;
    }
    using enum ir::HandleSub;
    const ir::HandleSub sub = ir::HandleSub(in.B);
    if (in.Op == ir::HANDLE_IO) {
        switch (sub) {
            case Read:
                t.Load(rax, rsp, 16);
                t.Load(rcx, rsp, 8);
                t.Load(rdx, rsp, 0);
                position();
                rt.call("handle_read");
                done(p, rt, 3, {2}, {rax, rdx});
                return;
            case Write:
                t.Load(rax, rsp, 24);
                t.Load(rcx, rsp, 16);
                t.Load(rsi, rsp, 8);
                t.Load(rdx, rsp, 0);
                position();
                rt.call("handle_write");
                done(p, rt, 4, {1, 3}, {});
                return;
            default:  // map
                t.Load(rax, rsp, 16);
                t.Load(rcx, rsp, 8);
                t.Load(rdx, rsp, 0);
                position();
                rt.call("handle_map");
                done(p, rt, 3, {2}, {rax});
                return;
        }
    }
    switch (sub) {
        case Size:
        case Sync:
        case Close:
            t.Load(rax, rsp, 0);
            position();
            rt.call(sub == Size ? "handle_size" : sub == Sync ? "handle_sync" : "handle_close");
            if (sub == Size) {
                done(p, rt, 1, {0}, {rax});
            } else {
                done(p, rt, 1, {0}, {});
            }
            return;
        case Cut:
            t.Load(rax, rsp, 8);
            t.Load(rcx, rsp, 0);
            position();
            rt.call("handle_cut");
            done(p, rt, 2, {1}, {});
            return;
        case Share:
        case Own:
        case Release:
            t.Load(rax, rsp, 16);
            t.Load(rsi, rsp, 8);
            t.Load(rdx, rsp, 0);
            t.MovImm(rcx, int32_t(in.B - int64_t(Share)));
            position();
            rt.call("handle_lock");
            if (sub == Release) {
                done(p, rt, 3, {2}, {});
            } else {
                done(p, rt, 3, {2}, {rax});
            }
            return;
        default:
            Faultf("codegen: unsupported op HANDLE %d", in.B);
    }
}

}  // namespace mivo::codegen
