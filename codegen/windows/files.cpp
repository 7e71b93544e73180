// The file primitives of built Windows programs: UTF-16 paths, the file error kinds of the
// system's error codes, whole-file opening, reading and writing, sizes, renames and deletion,
// and the primitives of open file handles (positioned transfers, the size, cutting, syncing
// and byte-range locks). Each answers one number in rax (0 or more, or a negated file error
// kind) as its Linux counterpart does, and never raises.
#include <cstdint>
#include <string>
#include <string_view>

#include "codegen/windows/frame.h"
#include "codegen/windows/prim.h"
#include "codegen/windows/windows.h"
#include "support/filekinds.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

constexpr int32_t errAccessDenied = 5;
constexpr int32_t errLockViolation = 33;
constexpr int32_t errHandleEOF = 38;
constexpr int32_t errBrokenPipe = 109;

// The system record of a primitive (an OVERLAPPED, the attribute or handle information).
constexpr int32_t kRecord = 64;

void osWpath(Program& p, runtime& rt) {
    prim r(p, rt, "os_wpath", "rdi = UTF-8 path with a NUL -> rax = the UTF-16 path with a NUL");
    Text& t = r.t;
    // The count includes the NUL; one unit more stays 0, so even a failed count gives a path.
    for (int pass = 0; pass < 2; pass++) {
        t.MovImm(rcx, utf8CodePage);
        t.Xor32(rdx, rdx);
        t.Mov(r8, rdi);
        t.MovImm(r9, -1);
        if (pass == 0) {
            t.StoreImm(rsp, 32, 0);
            t.StoreImm(rsp, 40, 0);
        } else {
            r.load(rax, 1);
            t.Store(rsp, 32, rax);
            r.load(rax, 0);
            t.Store(rsp, 40, rax);
        }
        r.sys("MultiByteToWideChar");
        if (pass == 1) break;
        zeroExtend(t, rax);
        r.store(0, rax);
        t.Lea(rcx, rax, 1);
        t.Add(rcx, rcx);
        rt.call("alloc");
        r.store(1, rax);
    }
    r.load(rax, 1);
    r.out();
}

void osKind(Program& p, runtime& rt) {
    prim r(p, rt, "os_kind", "rcx = the UTF-16 path or 0 -> rax = -kind for GetLastError()",
           {rcx, rdx, rsi, rdi, r8, r9, r10, r11});
    // The path as the caller gave it in rcx: the first register the frame keeps.
    constexpr Slot kPathKept = -8;
    Text& t = r.t;
    r.sys("GetLastError");
    zeroExtend(t, rax);
    t.CmpImm(rax, errAccessDenied);
    t.Jcc(Cond::NE, r.label("table"));
    // Access to a folder as a file is refused: that is "it is a folder".
    t.Load(rcx, rbp, kPathKept);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, r.label("table"));
    r.store(0, rax);
    r.sys("GetFileAttributesW");
    zeroExtend(t, rax);
    t.Mov(rcx, rax);
    r.load(rax, 0);
    t.Xor32(rdx, rdx);
    t.Not32(rdx);
    t.Cmp(rcx, rdx);  // INVALID_FILE_ATTRIBUTES, zero-extended
    t.Jcc(Cond::E, r.label("table"));
    t.AndImm(rcx, attrFolder);
    t.Jcc(Cond::E, r.label("table"));
    t.MovImm(rax, -3);
    r.out();
    t.Label(r.label("table"));
    kindAnswers(t, support::kWindowsKinds, r.label("k"), [&] { r.out(); });
}

void osOpen(Program& p, runtime& rt) {
    prim r(p, rt, "os_open",
           "rdi = path, rsi = mode (0 read, 1 write, 2 append, 3 new temporary) -> rax = "
           "handle, or -kind");
    Text& t = r.t;
    r.wide(0);
    struct way {
        int32_t mode, access, disposition, flags;
    };
    // Appending holds the append right alone, so every write goes to the end of the file; a
    // temporary is made new, never through a link of that name.
    static constexpr way ways[] = {
        {1, genericWrite, createAlways, attrNormal},
        {2, appendData, openAlways, attrNormal},
        {3, genericWrite, createNew, attrNormal | flagOpenReparse},
    };
    for (const way& w : ways) {
        const std::string next = r.label("not" + std::to_string(w.mode));
        t.CmpImm(rsi, w.mode);
        t.Jcc(Cond::NE, next);
        r.load(rcx, 0);
        r.createFile(w.access, shareReadWrite, w.disposition, w.flags);
        t.Jmp(r.label("opened"));
        t.Label(next);
    }
    r.load(rcx, 0);
    r.createFile(genericRead, shareReadWrite, openExisting, attrNormal);
    t.Label(r.label("opened"));
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, r.label("done"));
    r.kind(0);
    t.Label(r.label("done"));
    r.freeLocal(0);
    r.out();
}

// A failure whose last error is `err` answers 0; any other stays the last error.
void zeroOnError(prim& r, int32_t err) {
    Text& t = r.t;
    r.sys("GetLastError");
    zeroExtend(t, rax);
    t.CmpImm(rax, err);
    t.Jcc(Cond::NE, r.label("error"));
    t.Xor32(rax, rax);
    r.out();
    t.Label(r.label("error"));
    t.Mov(rcx, rax);
    r.sys("SetLastError");
}

// os_fread and os_fwrite: one ReadFile or WriteFile of at most 1 GiB. os_pread and os_pwrite:
// the same at a position, through an OVERLAPPED record on a handle opened for synchronous use,
// so it has ended when the call returns.
void osTransfer(Program& p, runtime& rt, const std::string& name) {
    const bool read = name == "os_fread" || name == "os_pread";
    const bool positioned = name == "os_pread" || name == "os_pwrite";
    prim r(p, rt, name,
           std::string("rdi = handle, rsi = ") + (read ? "buffer" : "data") + ", rdx = size" +
               (positioned ? ", r10 = position" : "") + " -> rax = bytes " +
               (read ? "read" : "written") + ", or -kind");
    Text& t = r.t;
    t.Mov(r8, rdx);
    atMostPerCall(t, r8, r.label("sized"));
    if (positioned) {
        for (int32_t at : {0, 8, 24}) t.StoreImm(rsp, kRecord + at, 0);
        t.Store(rsp, kRecord + 16, r10);
    }
    t.StoreImm(rsp, r.local(0), 0);
    t.Lea(r9, rsp, r.local(0));
    if (positioned) {
        t.Lea(rax, rsp, kRecord);
        t.Store(rsp, 32, rax);
    } else {
        t.StoreImm(rsp, 32, 0);
    }
    t.Mov(rcx, rdi);
    t.Mov(rdx, rsi);
    r.sys(read ? "ReadFile" : "WriteFile");
    jumpOnResult(t, Cond::E, r.label("failed"));
    t.Load32(rax, rsp, r.local(0));
    r.out();
    t.Label(r.label("failed"));
    // At or past the end, or the writer of a pipe gone: nothing more to read.
    if (read) zeroOnError(r, positioned ? errHandleEOF : errBrokenPipe);
    r.kind();
    r.out();
}

void osClose(Program& p, runtime& rt) {
    prim r(p, rt, "os_close", "rdi = handle -> rax = 0, or -1 (os_kind tells why)");
    Text& t = r.t;
    t.Mov(rcx, rdi);
    r.sys("CloseHandle");
    jumpOnResult(t, Cond::E, r.label("failed"));
    t.Xor32(rax, rax);
    r.out();
    t.Label(r.label("failed"));
    t.MovImm(rax, -1);
    r.out();
}

// os_stat: the path itself, a link not followed, by its attributes.
void osStat(Program& p, runtime& rt) {
    prim r(p, rt, "os_stat",
           "rdi = path -> rax = size and rcx = 1 if it is a folder; or rax = -kind");
    Text& t = r.t;
    r.wide(0);
    t.Mov(rcx, rax);
    t.Xor32(rdx, rdx);
    t.Lea(r8, rsp, kRecord);
    r.sys("GetFileAttributesExW");
    jumpOnResult(t, Cond::E, r.label("failed"));
    r.freeLocal(0);
    t.Load32(rcx, rsp, kRecord);
    t.AndImm(rcx, attrFolder);
    t.ShrImm(rcx, 4);
    t.Load32(rax, rsp, kRecord + 28);
    t.ShlImm(rax, 32);
    t.Load32(rdx, rsp, kRecord + 32);
    t.Or(rax, rdx);
    r.out();
    t.Label(r.label("failed"));
    r.kind();
    r.freeLocal(0);
    r.out();
}

// os_lstat: what the safe replacement of a file needs, from the name itself (a link or a
// junction is not followed): only a regular file of one name is replaced through a temporary.
void osLstat(Program& p, runtime& rt) {
    prim r(p, rt, "os_lstat",
           "rdi = path -> rax = size, rcx = 1 if a regular file, rdx = mode bits, rsi = "
           "names; or rax = -kind",
           {rdi, r8, r9, r10});
    Text& t = r.t;
    r.wide(0);
    t.Mov(rcx, rax);
    r.createFile(readAttributes, shareAll, openExisting, flagBackup | flagOpenReparse);
    t.CmpImm(rax, -1);
    t.Jcc(Cond::E, r.label("failed"));
    r.store(1, rax);
    t.Mov(rcx, rax);
    t.Lea(rdx, rsp, kRecord);
    r.sys("GetFileInformationByHandle");
    zeroExtend(t, rax);
    r.store(2, rax);
    r.load(rcx, 1);
    r.sys("CloseHandle");
    r.load(rax, 2);
    t.Test(rax, rax);
    t.Jcc(Cond::E, r.label("failed"));
    r.freeLocal(0);
    t.Load32(rdx, rsp, kRecord);
    t.Xor32(rcx, rcx);
    t.AndImm(rdx, attrFolder | attrReparse);
    t.Jcc(Cond::NE, r.label("kind"));
    t.Inc(rcx);
    t.Label(r.label("kind"));
    // Windows keeps no permission bits: the read-only attribute is the only one there is.
    t.MovImm(rdx, 0666);
    t.Load32(rax, rsp, kRecord);
    t.AndImm(rax, 1);
    t.Jcc(Cond::E, r.label("bits"));
    t.MovImm(rdx, 0444);
    t.Label(r.label("bits"));
    t.Load32(rsi, rsp, kRecord + 40);
    t.Load32(rax, rsp, kRecord + 32);
    t.ShlImm(rax, 32);
    t.Load32(r8, rsp, kRecord + 36);
    t.Or(rax, r8);
    r.out();
    t.Label(r.label("failed"));
    r.kind();
    r.freeLocal(0);
    r.out();
}

// One call on a path: DeleteFileW (its folder test needs the path), or MoveFileExW of two.
void osPathCall(Program& p, runtime& rt, const std::string& name) {
    const bool rename = name == "os_rename";
    prim r(p, rt, name,
           rename ? "rdi = old path, rsi = new path -> rax = 0, or -kind"
                  : "rdi = path -> rax = 0, or -kind");
    Text& t = r.t;
    r.wide(0);
    if (rename) {
        r.store(2, rdi);
        t.Mov(rdi, rsi);
        r.wide(1);
        r.load(rdi, 2);
        r.load(rcx, 0);
        r.load(rdx, 1);
        t.MovImm(r8, 1);  // MOVEFILE_REPLACE_EXISTING; another drive is refused
        r.sys("MoveFileExW");
        r.boolResult();
        r.freeLocal(1);
    } else {
        t.Mov(rcx, rax);
        r.sys("DeleteFileW");
        r.boolResult(0);
    }
    r.freeLocal(0);
    r.out();
}

// ---- Handles

// os_hopen: reading and writing, created when missing; refused that, reading only.
void osHopen(Program& p, runtime& rt) {
    prim r(p, rt, "os_hopen",
           "rdi = path -> rax = handle and rcx = 1 if it may only be read; or rax = -kind");
    Text& t = r.t;
    r.wide(0);
    t.StoreImm(rsp, r.local(1), 0);
    t.Mov(rcx, rax);
    // Other openers may read and write it, but while it is open its name stays: deleting or
    // renaming it fails as a file that a program has open.
    r.createFile(genericRead | genericWrite, shareReadWrite, openAlways, attrNormal);
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, r.label("done"));
    r.sys("GetLastError");
    zeroExtend(t, rax);
    t.CmpImm(rax, errAccessDenied);
    t.Jcc(Cond::E, r.label("readonly"));
    t.Mov(rcx, rax);
    r.sys("SetLastError");
    t.Jmp(r.label("failed"));
    t.Label(r.label("readonly"));
    t.StoreImm(rsp, r.local(1), 1);
    r.load(rcx, 0);
    r.createFile(genericRead, shareReadWrite, openExisting, attrNormal);
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, r.label("done"));
    t.Label(r.label("failed"));
    r.kind(0);
    t.Label(r.label("done"));
    r.freeLocal(0);
    r.load(rcx, 1);
    r.out();
}

// os_hstat: the size of a disk file; another kind of handle (a pipe, a console) has none.
void osHstat(Program& p, runtime& rt) {
    prim r(p, rt, "os_hstat",
           "rdi = handle -> rax = its size and rcx = 1 if it is a regular file; or rax = -kind");
    Text& t = r.t;
    t.Mov(rcx, rdi);
    r.sys("GetFileType");
    zeroExtend(t, rax);
    t.CmpImm(rax, 1);  // FILE_TYPE_DISK
    t.Jcc(Cond::E, r.label("disk"));
    t.Xor32(rax, rax);
    t.Xor32(rcx, rcx);
    r.out();
    t.Label(r.label("disk"));
    t.Mov(rcx, rdi);
    t.Lea(rdx, rsp, kRecord);
    r.sys("GetFileSizeEx");
    jumpOnResult(t, Cond::E, r.label("failed"));
    t.Load(rax, rsp, kRecord);
    t.MovImm(rcx, 1);
    r.out();
    t.Label(r.label("failed"));
    r.kind();
    r.out();
}

// os_ftrunc: the file ends at the new size, shorter or longer than before.
void osFtrunc(Program& p, runtime& rt) {
    prim r(p, rt, "os_ftrunc", "rdi = handle, rsi = the new size -> rax = 0, or -kind");
    Text& t = r.t;
    t.Mov(rcx, rdi);
    t.Mov(rdx, rsi);
    t.Xor32(r8, r8);
    t.Xor32(r9, r9);  // FILE_BEGIN
    r.sys("SetFilePointerEx");
    jumpOnResult(t, Cond::E, r.label("failed"));
    t.Mov(rcx, rdi);
    r.sys("SetEndOfFile");
    jumpOnResult(t, Cond::E, r.label("failed"));
    t.Xor32(rax, rax);
    r.out();
    t.Label(r.label("failed"));
    r.kind();
    r.out();
}

// os_flock: a byte range locked at once or not at all; a range another holder has is 0.
void osFlock(Program& p, runtime& rt) {
    prim r(p, rt, "os_flock",
           "rdi = handle, rsi = position, rdx = count, rcx = 0 share / 1 own / 2 release -> rax "
           "= 1, 0 if another program holds it, or -kind");
    Text& t = r.t;
    for (int32_t at : {0, 8, 24}) t.StoreImm(rsp, kRecord + at, 0);
    t.Store(rsp, kRecord + 16, rsi);
    t.Lea(rax, rsp, kRecord);
    t.Mov(r8, rdx);
    t.Mov32(r8, r8);
    t.Mov(r9, rdx);
    t.ShrImm(r9, 32);
    t.CmpImm(rcx, 2);
    t.Jcc(Cond::NE, r.label("lock"));
    t.Store(rsp, 32, rax);
    t.Mov(rcx, rdi);
    t.Xor32(rdx, rdx);
    r.sys("UnlockFileEx");
    t.MovImm(rax, 1);
    r.out();
    t.Label(r.label("lock"));
    t.Store(rsp, 40, rax);
    t.Store(rsp, 32, r9);
    t.Mov(r9, r8);
    t.Xor32(r8, r8);
    // LOCKFILE_FAIL_IMMEDIATELY, with LOCKFILE_EXCLUSIVE_LOCK for an own lock.
    t.MovImm(rdx, 1);
    t.CmpImm(rcx, 1);
    t.Jcc(Cond::NE, r.label("flags"));
    t.MovImm(rdx, 3);
    t.Label(r.label("flags"));
    t.Mov(rcx, rdi);
    r.sys("LockFileEx");
    jumpOnResult(t, Cond::E, r.label("failed"));
    t.MovImm(rax, 1);
    r.out();
    t.Label(r.label("failed"));
    zeroOnError(r, errLockViolation);
    r.kind();
    r.out();
}

}  // namespace

void windows::file(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    if (name == "os_wpath") return osWpath(p, rt);
    if (name == "os_kind") return osKind(p, rt);
    if (name == "os_open") return osOpen(p, rt);
    if (name == "os_fread" || name == "os_fwrite") return osTransfer(p, rt, name);
    if (name == "os_close") return osClose(p, rt);
    if (name == "os_stat") return osStat(p, rt);
    if (name == "os_lstat") return osLstat(p, rt);
    if (name == "os_unlink" || name == "os_rename") return osPathCall(p, rt, name);
    if (name == "os_fsync") {
        prim r(p, rt, name, "rdi = handle -> rax = 0, or -kind");
        t.Mov(rcx, rdi);
        r.sys("FlushFileBuffers");
        r.boolResult();
        r.out();
        return;
    }
    if (name == "os_fchmod") {
        // The temporary that replaces a file keeps Windows' own attributes: there are no bits.
        routineHead(t, name, "rdi = handle, rsi = permission bits -> rax = 0: Windows has none");
        t.Xor32(rax, rax);
        t.Ret();
        return;
    }
    if (name == "os_hopen") return osHopen(p, rt);
    if (name == "os_pread" || name == "os_pwrite") return osTransfer(p, rt, name);
    if (name == "os_hstat") return osHstat(p, rt);
    if (name == "os_ftrunc") return osFtrunc(p, rt);
    if (name == "os_flock") return osFlock(p, rt);
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
