// The folder primitives of built Linux programs over raw system calls: listing a folder,
// permission bits, the time of the last change, making and removing folders and names, and
// the tests the folder walks and the safe whole-file write need. Each answers a number in rax
// (0 or more, or a negated file error kind) and never raises.
#include "codegen/linux/folders.h"

#include <cstdint>
#include <string>

#include "codegen/linux/linux.h"
#include "codegen/linux/syscalls.h"
#include "codegen/registry.h"

namespace mivo::codegen {

using namespace assembler;
using namespace linuxcalls;

namespace linuxfolders {

void syscallRetrying(runtime& rt, int32_t n) {
    callRetrying(rt.p->Text, rt.uniq(".Lsys_again"), n);
}

}  // namespace linuxfolders

namespace {

using linuxfolders::syscallRetrying;

constexpr int32_t oFolder = 0x10000 | 0x80000;  // O_RDONLY | O_DIRECTORY | O_CLOEXEC
constexpr int32_t kEntryBuffer = 32768;

// rax = the kernel's answer: a negative one becomes -kind and the frame is left.
void failLeaves(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const std::string ok = ".L" + name + "_ok";
    t.Test(rax, rax);
    t.Jcc(Cond::GE, ok);
    rt.call("os_kind");
    leave(*rt.p);
    t.Label(ok);
}

// os_entries: the entries of an open folder, read from its start. Each entry's text is made
// in place in the entry buffer (its letter over the type byte, right before the name), and
// the name runs to its NUL but never past its record, however long a file system makes it.
void osEntries(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_entries",
         "rdi = an open folder -> rax = a new [str]: \"0\", then d, f or ? and each name; or "
         "the kind alone");
    // The list, the descriptor, the buffer, the bytes in it, the next offset in them, a kind.
    constexpr Slot list = -8, fd = -16, buf = -24, bytes = -32, next = -40, kind = -48;
    enter(p, 48);
    t.Store(rbp, fd, rdi);
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    t.Store(rbp, list, rax);
    t.Xor32(rcx, rcx);
    rt.call("dir_head");
    t.MovImm(rcx, kEntryBuffer);
    rt.call("alloc");
    t.Store(rbp, buf, rax);
    t.Load(rdi, rbp, fd);
    t.Xor32(rsi, rsi);
    t.Xor32(rdx, rdx);
    syscallRetrying(rt, sysLseek);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Los_entries_fail");
    t.Label(".Los_entries_read");
    t.Load(rdi, rbp, fd);
    t.Load(rsi, rbp, buf);
    t.MovImm(rdx, kEntryBuffer);
    syscallRetrying(rt, sysGetdents64);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Los_entries_fail");
    t.Jcc(Cond::E, ".Los_entries_end");
    t.Store(rbp, bytes, rax);
    t.StoreImm(rbp, next, 0);
    t.Label(".Los_entries_next");
    t.Load(rcx, rbp, next);
    t.Load(rdx, rbp, bytes);
    t.Cmp(rcx, rdx);
    t.Jcc(Cond::GE, ".Los_entries_read");
    t.Load(rsi, rbp, buf);
    t.Add(rsi, rcx);
    t.Load16(r8, rsi, 16);
    t.CmpImm(r8, 20);
    t.Jcc(Cond::B, ".Los_entries_end");  // no record is that short
    t.Add(rcx, r8);
    t.Store(rbp, next, rcx);
    t.LoadByte(rax, rsi, 19);
    t.CmpImm(rax, '.');
    t.Jcc(Cond::NE, ".Los_entries_keep");
    t.LoadByte(rax, rsi, 20);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_entries_next");
    t.CmpImm(rax, '.');
    t.Jcc(Cond::NE, ".Los_entries_keep");
    t.LoadByte(rax, rsi, 21);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_entries_next");
    t.Label(".Los_entries_keep");
    t.Lea(r9, rsi, 19);
    t.Mov(r10, rsi);
    t.Add(r10, r8);
    t.Label(".Los_entries_scan");
    t.Cmp(r9, r10);
    t.Jcc(Cond::AE, ".Los_entries_named");
    t.LoadByte(rax, r9, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_entries_named");
    t.Inc(r9);
    t.Jmp(".Los_entries_scan");
    t.Label(".Los_entries_named");
    t.LoadByte(rax, rsi, 18);
    t.MovImm(rcx, '?');
    t.CmpImm(rax, 4);
    t.Jcc(Cond::NE, ".Los_entries_notdir");
    t.MovImm(rcx, 'd');
    t.Label(".Los_entries_notdir");
    t.CmpImm(rax, 8);
    t.Jcc(Cond::NE, ".Los_entries_letter");
    t.MovImm(rcx, 'f');
    t.Label(".Los_entries_letter");
    t.StoreByte(rsi, 18, cl);
    t.AddImm(rsi, 18);
    t.Mov(rdx, r9);
    t.Sub(rdx, rsi);
    rt.call("make_str");
    appendText(rt, rbp, list);
    t.Jmp(".Los_entries_next");
    t.Label(".Los_entries_end");
    t.Load(rax, rbp, buf);
    rt.call("free");
    t.Load(rax, rbp, list);
    leave(p);
    // A failure part of the way is the listing's kind: half a folder is never "0".
    t.Label(".Los_entries_fail");
    rt.call("os_kind");
    t.Neg(rax);
    t.Store(rbp, kind, rax);
    t.Load(rax, rbp, buf);
    rt.call("free");
    t.Load(rax, rbp, list);
    rt.call("unref");
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    t.Store(rbp, list, rax);
    t.Load(rcx, rbp, kind);
    rt.call("dir_head");
    t.Load(rax, rbp, list);
    leave(p);
}

void osList(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_list",
         "rdi = path, or 0 with rsi = kind -> rax = a new [str]: the kind, then d, f or ? and "
         "each name");
    constexpr Slot list = -8, fd = -16, kind = -24;
    enter(p, 32);
    t.Test(rdi, rdi);
    t.Jcc(Cond::NE, ".Los_list_open");
    t.Store(rbp, kind, rsi);
    t.Label(".Los_list_kind");
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    t.Store(rbp, list, rax);
    t.Load(rcx, rbp, kind);
    rt.call("dir_head");
    t.Load(rax, rbp, list);
    leave(p);
    t.Label(".Los_list_open");
    t.MovImm(rsi, oFolder);
    t.Xor32(rdx, rdx);
    syscallRetrying(rt, sysOpen);
    t.Test(rax, rax);
    t.Jcc(Cond::GE, ".Los_list_opened");
    rt.call("os_kind");
    t.Neg(rax);
    t.Store(rbp, kind, rax);
    t.Jmp(".Los_list_kind");
    t.Label(".Los_list_opened");
    t.Store(rbp, fd, rax);
    t.Mov(rdi, rax);
    rt.call("os_entries");
    t.Store(rbp, list, rax);
    t.Load(rdi, rbp, fd);
    rt.call("os_close");
    t.Load(rax, rbp, list);
    leave(p);
}

void osMode(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_mode", "rdi = path -> rax = its permission bits, or -kind");
    enter(p, 144);
    t.Mov(rsi, rsp);
    syscallRetrying(rt, sysStat);
    failLeaves(rt, "os_mode");
    t.Load32(rax, rsp, 24);
    t.AndImm(rax, 511);
    leave(p);
}

// os_mtime and os_touch: a folder, also through a link, is refused with -3 before anything.
void osTimes(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    const bool touch = name == "os_touch";
    if (touch) {
        routineHead(p.Text, name, "rdi = path, rsi = Unix ms -> rax = 0, or -kind");
    } else {
        routineHead(p.Text, name,
             "rdi = path -> rax = 0 and rcx = when it last changed, Unix ms; or rax = -kind");
    }
    // The stat record at rsp, the two time records at rsp+144.
    constexpr Slot path = -8, when = -16;
    enter(p, 192);
    t.Store(rbp, path, rdi);
    t.Store(rbp, when, rsi);
    t.Mov(rsi, rsp);
    syscallRetrying(rt, sysStat);
    failLeaves(rt, name);
    t.Load32(rax, rsp, 24);
    t.AndImm(rax, 0xF000);
    t.CmpImm(rax, 0x4000);
    t.Jcc(Cond::NE, ".L" + name + "_file");
    t.MovImm(rax, -3);
    leave(p);
    t.Label(".L" + name + "_file");
    if (!touch) {
        // The nanoseconds are 0 to 999999999, so the milliseconds round down before 1970 too.
        timespecMillis(t, rsp, 88, rcx);
        t.Xor32(rax, rax);
        leave(p);
        return;
    }
    // Seconds rounded down and the milliseconds left over, also for a time before 1970.
    t.Load(rax, rbp, when);
    t.Cqo();
    t.MovImm(rcx, 1000);
    t.IDiv(rcx);
    t.Test(rdx, rdx);
    t.Jcc(Cond::GE, ".Los_touch_split");
    t.Dec(rax);
    t.AddImm(rdx, 1000);
    t.Label(".Los_touch_split");
    t.MovImm(rcx, 1000000);
    t.IMul(rdx, rcx);
    t.StoreImm(rsp, 144, 0);
    t.StoreImm(rsp, 152, 0x3FFFFFFE);  // UTIME_OMIT: the access time stays
    t.Store(rsp, 160, rax);
    t.Store(rsp, 168, rdx);
    t.MovImm(rdi, -100);  // AT_FDCWD
    t.Load(rsi, rbp, path);
    t.Lea(rdx, rsp, 144);
    t.Xor32(r10, r10);
    syscallRetrying(rt, sysUtimensat);
    failLeaves(rt, "os_touch_set");
    t.Xor32(rax, rax);
    leave(p);
}

// os_is_root: the root however written ("/", "//", "/..", a link to it), by device and inode,
// and a drive root ("C:", "C:/", "C:/.").
void osIsRoot(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_is_root",
         "rdi = path -> rax = 1 if it names the root of the file system or a drive");
    rt.ascii("mivo_root_path", std::string("/\0", 2));
    // The path's stat record at rsp, the root's at rsp+144.
    constexpr Slot path = -8;
    enter(p, 304);
    t.Store(rbp, path, rdi);
    t.LoadByte(rax, rdi, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_is_root_stat");
    t.CmpImm(rax, '/');
    t.Jcc(Cond::E, ".Los_is_root_stat");
    t.LoadByte(rax, rdi, 1);
    t.CmpImm(rax, ':');
    t.Jcc(Cond::NE, ".Los_is_root_stat");
    // After the drive, nothing but slashes and single dots.
    t.Lea(rsi, rdi, 2);
    t.Xor32(rcx, rcx);
    t.Label(".Los_is_root_drive");
    t.LoadByte(rax, rsi, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, ".Los_is_root_yes");
    t.CmpImm(rax, '/');
    t.Jcc(Cond::E, ".Los_is_root_slash");
    t.CmpImm(rax, '.');
    t.Jcc(Cond::NE, ".Los_is_root_stat");
    t.CmpImm(rcx, '.');
    t.Jcc(Cond::E, ".Los_is_root_stat");
    t.Label(".Los_is_root_slash");
    t.Mov(rcx, rax);
    t.Inc(rsi);
    t.Jmp(".Los_is_root_drive");
    t.Label(".Los_is_root_stat");
    t.Load(rdi, rbp, path);
    t.Mov(rsi, rsp);
    syscallRetrying(rt, sysStat);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Los_is_root_no");
    t.LeaRIP(rdi, "mivo_root_path");
    t.Lea(rsi, rsp, 144);
    syscallRetrying(rt, sysStat);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Los_is_root_no");
    for (int32_t field : {0, 8}) {  // st_dev and st_ino
        t.Load(rax, rsp, field);
        t.Load(rcx, rsp, 144 + field);
        t.Cmp(rax, rcx);
        t.Jcc(Cond::NE, ".Los_is_root_no");
    }
    yesNoAnswers(t, ".Los_is_root_yes", ".Los_is_root_no", [&] { leave(p); });
}

// os_owner: a file replaced through a temporary stays its owner's when we may hand it back
// (running as root); elsewhere the change is refused and nothing else happens.
void osOwner(Program& p, runtime& rt) {
    Text& t = p.Text;
    routineHead(p.Text, "os_owner",
         "rdi = fd, rsi = path: give the file the path's owner and group when they are not ours");
    // The stat record at rsp.
    constexpr Slot fd = -8;
    enter(p, 160);
    t.Store(rbp, fd, rdi);
    t.Mov(rdi, rsi);
    t.Mov(rsi, rsp);
    syscallRetrying(rt, sysLstat);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Los_owner_done");
    t.MovImm(rax, sysGeteuid);
    t.Syscall();
    t.Load32(rcx, rsp, 28);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::NE, ".Los_owner_give");
    t.MovImm(rax, sysGetegid);
    t.Syscall();
    t.Load32(rcx, rsp, 32);
    t.Cmp(rax, rcx);
    t.Jcc(Cond::E, ".Los_owner_done");
    t.Label(".Los_owner_give");
    t.Load(rdi, rbp, fd);
    t.Load32(rsi, rsp, 28);
    t.Load32(rdx, rsp, 32);
    syscallRetrying(rt, sysFchown);
    t.Label(".Los_owner_done");
    leave(p);
}

}  // namespace

void linuxSyscallTarget::folder(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    struct plain {
        const char* name;
        int32_t call;
        int32_t bits;  // rsi for the call: -1 the caller's, else this value
    };
    static constexpr plain plains[] = {
        {"os_mkdir", sysMkdir, 0777},
        {"os_rmdir", sysRmdir, -1},
        {"os_chmod", sysChmod, -2},
        {"os_remove", sysUnlink, -1},
    };
    for (const plain& s : plains) {
        if (name != s.name) continue;
        routineHead(p.Text, name,
             "rdi = path (rsi = the new path for os_rename, the bits for os_chmod) -> rax = 0, "
             "or -kind");
        if (s.bits >= 0) t.MovImm(rsi, s.bits);
        if (s.bits == -2) t.AndImm(rsi, 511);  // only the nine permission bits
        syscallRetrying(rt, s.call);
        t.Test(rax, rax);
        t.Jcc(Cond::L, ".L" + name + "_fail");
        t.Xor32(rax, rax);
        t.Ret();
        t.Label(".L" + name + "_fail");
        rt.call("os_kind");
        t.Ret();
        return;
    }
    if (name == "os_entries") return osEntries(p, rt);
    if (name == "os_list") return osList(p, rt);
    if (name == "os_mode") return osMode(p, rt);
    if (name == "os_mtime" || name == "os_touch") return osTimes(p, rt, name);
    if (name == "os_is_root") return osIsRoot(p, rt);
    if (name == "os_owner") return osOwner(p, rt);
    if (linuxfolders::walkRoutine(p, rt, name)) return;
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
