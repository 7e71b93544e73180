// The folder primitives of built Windows programs: listing a folder by its path or through an
// open folder handle, the time of the last change, making and removing folders and names, and
// whether a path is a drive's root. Windows keeps no permission bits: the mode is -1 and a
// change of it does nothing. Each answers as its Linux counterpart does and never raises.
#include "codegen/windows/folders.h"

#include <cstdint>
#include <string>

#include "codegen/windows/prim.h"
#include "ir/types.h"

namespace mivo::codegen {

using namespace assembler;
using namespace win;

namespace {

constexpr int32_t errNoMoreFiles = 18;
// FILE_ID_BOTH_DIR_INFO, as GetFileInformationByHandleEx gives it.
constexpr int32_t idBothDirectoryInfo = 10;
constexpr int32_t kEntryBuffer = 32768;
// 1601-01-01 to 1970-01-01 in milliseconds, and FILETIME ticks per millisecond.
constexpr int64_t kEpochMs = 11644473600000;
constexpr int32_t kTicksPerMs = 10000;

// The kind letter of the attributes in rax into rcx: d, f, or ? for a reparse point (a link or
// a junction, whatever it stands for).
void letterOf(Text& t, const std::string& l) {
    t.MovImm(rcx, 'f');
    t.Mov(rdx, rax);
    t.AndImm(rdx, attrFolder);
    t.Jcc(Cond::E, l + "_notdir");
    t.MovImm(rcx, 'd');
    t.Label(l + "_notdir");
    t.AndImm(rax, attrReparse);
    t.Jcc(Cond::E, l + "_lettered");
    t.MovImm(rcx, '?');
    t.Label(l + "_lettered");
}

// Jumps to skip when the UTF-16 name at [base + at] (count units, or to its 0 unit when
// count is negative) is "." or "..".
void skipDots(Text& t, Reg base, int32_t at, Reg count, const std::string& skip,
              const std::string& keep) {
    t.Load16(rax, base, at);
    t.CmpImm(rax, '.');
    t.Jcc(Cond::NE, keep);
    t.CmpImm(count, 2);
    t.Jcc(Cond::E, skip);  // one unit
    t.Load16(rax, base, at + 2);
    t.CmpImm(rax, '.');
    t.Jcc(Cond::NE, keep);
    t.CmpImm(count, 4);
    t.Jcc(Cond::E, skip);  // two units
}

// rax = the list in local i: a new [str] holding the kind in rcx alone, the old one released.
void kindAlone(prim& r, int listLocal) {
    Text& t = r.t;
    r.store(listLocal + 1, rcx);
    r.load(rax, listLocal);
    r.rt.call("unref");
    t.LeaRIP(rdx, r.rt.release(ir::ListOf(ir::TypeStr)));
    r.rt.call("list_new");
    r.store(listLocal, rax);
    r.load(rcx, listLocal + 1);
    r.rt.call("dir_head");
    r.load(rax, listLocal);
}

// os_list: the folder's entries through FindFirstFileW on the path followed by "/*". A search
// that stops with anything but "no more files" is the listing's kind: half a folder is never
// "0".
void osList(Program& p, runtime& rt) {
    // The find record at rsp+64, the entry's letter at rsp+672 and its name from rsp+673.
    prim r(p, rt, "os_list",
           "rdi = path, or 0 with rsi = kind -> rax = a new [str]: the kind, then d, f or ? and "
           "each name",
           {}, 1760, 6);
    Text& t = r.t;
    constexpr int32_t record = 64, letter = 672;
    enum { path, kind, list, pattern, wide, search };
    r.store(path, rdi);
    r.store(kind, rsi);
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    r.store(list, rax);
    r.load(rdi, path);
    t.Test(rdi, rdi);
    t.Jcc(Cond::NE, r.label("open"));
    r.load(rcx, kind);
    rt.call("dir_head");
    r.load(rax, list);
    r.out();
    t.Label(r.label("open"));
    cstrLength(t, rdi, rcx, r.label("count"), r.label("counted"));
    r.store(kind, rcx);
    t.AddImm(rcx, 3);
    rt.call("alloc");
    r.store(pattern, rax);
    t.Mov(rdi, rax);
    r.load(rsi, path);
    r.load(rcx, kind);
    t.RepMovsb();
    t.StoreByteImm(rdi, 0, '/');
    t.StoreByteImm(rdi, 1, '*');
    r.load(rdi, pattern);
    r.wide(wide);
    r.freeLocal(pattern);
    r.load(rcx, wide);
    t.Lea(rdx, rsp, record);
    r.sys("FindFirstFileW");
    t.CmpImm(rax, -1);
    t.Jcc(Cond::NE, r.label("found"));
    r.kind();
    t.Neg(rax);
    t.Mov(rcx, rax);
    r.load(rax, list);
    rt.call("dir_head");
    r.freeLocal(wide);
    r.load(rax, list);
    r.out();
    t.Label(r.label("found"));
    r.store(search, rax);
    r.load(rax, list);
    t.Xor32(rcx, rcx);
    rt.call("dir_head");
    t.Label(r.label("entry"));
    // The name's length in bytes, up to 4, is all the test of the dots needs.
    t.Xor32(rcx, rcx);
    t.Label(r.label("len"));
    t.Lea(rax, rsp, record + 44);
    t.Add(rax, rcx);
    t.Load16(rax, rax, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, r.label("lenned"));
    t.AddImm(rcx, 2);
    t.CmpImm(rcx, 6);
    t.Jcc(Cond::B, r.label("len"));
    t.Label(r.label("lenned"));
    skipDots(t, rsp, record + 44, rcx, r.label("next"), r.label("keep"));
    t.Label(r.label("keep"));
    t.Load32(rax, rsp, record);
    letterOf(t, r.label("kind"));
    t.StoreByte(rsp, letter, cl);
    t.MovImm(rcx, utf8CodePage);
    t.Xor32(rdx, rdx);
    t.Lea(r8, rsp, record + 44);
    t.MovImm(r9, -1);
    t.Lea(rax, rsp, letter + 1);
    t.Store(rsp, 32, rax);
    t.MovImm(rax, 1024);
    t.Store(rsp, 40, rax);
    t.StoreImm(rsp, 48, 0);
    t.StoreImm(rsp, 56, 0);
    r.sys("WideCharToMultiByte");
    zeroExtend(t, rax);
    // n bytes from the letter: the letter and the name without its NUL.
    t.Mov(rdx, rax);
    t.Lea(rsi, rsp, letter);
    rt.call("make_str");
    appendText(rt, rsp, r.local(list));
    t.Label(r.label("next"));
    r.load(rcx, search);
    t.Lea(rdx, rsp, record);
    r.sys("FindNextFileW");
    jumpOnResult(t, Cond::NE, r.label("entry"));
    r.sys("GetLastError");
    zeroExtend(t, rax);
    t.CmpImm(rax, errNoMoreFiles);
    t.Jcc(Cond::E, r.label("end"));
    r.kind();
    t.Neg(rax);
    t.Mov(rcx, rax);
    kindAlone(r, list);
    t.Label(r.label("end"));
    r.load(rcx, search);
    r.sys("FindClose");
    r.freeLocal(wide);
    r.load(rax, list);
    r.out();
}

// os_entries: the entries of an open folder handle, read through the handle itself, so they
// are those of the folder that was opened whatever has been renamed meanwhile.
void osEntries(Program& p, runtime& rt) {
    // The entry's letter at rsp+64 and its name from rsp+65.
    prim r(p, rt, "os_entries",
           "rdi = an open folder -> rax = a new [str]: \"0\", then d, f or ? and each name; or "
           "the kind alone",
           {}, 1152, 6);
    Text& t = r.t;
    constexpr int32_t letter = 64;
    enum { handle, list, spare, buffer, offset };
    r.store(handle, rdi);
    t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
    rt.call("list_new");
    r.store(list, rax);
    t.Xor32(rcx, rcx);
    rt.call("dir_head");
    t.MovImm(rcx, kEntryBuffer);
    rt.call("alloc");
    r.store(buffer, rax);
    t.Label(r.label("read"));
    r.load(rcx, handle);
    t.MovImm(rdx, idBothDirectoryInfo);
    r.load(r8, buffer);
    t.MovImm(r9, kEntryBuffer);
    r.sys("GetFileInformationByHandleEx");
    jumpOnResult(t, Cond::NE, r.label("got"));
    r.sys("GetLastError");
    zeroExtend(t, rax);
    t.CmpImm(rax, errNoMoreFiles);
    t.Jcc(Cond::E, r.label("end"));
    r.kind();
    t.Neg(rax);
    t.Mov(rcx, rax);
    kindAlone(r, list);
    t.Jmp(r.label("end"));
    t.Label(r.label("got"));
    t.StoreImm(rsp, r.local(offset), 0);
    t.Label(r.label("entry"));
    r.load(rsi, buffer);
    r.load(rax, offset);
    t.Add(rsi, rax);
    r.store(spare, rsi);
    t.Load32(rcx, rsi, 60);  // the name's length in bytes
    skipDots(t, rsi, 104, rcx, r.label("next"), r.label("keep"));
    t.Label(r.label("keep"));
    r.load(rsi, spare);
    t.Load32(rax, rsi, 56);
    letterOf(t, r.label("kind"));
    t.StoreByte(rsp, letter, cl);
    r.load(rsi, spare);
    t.MovImm(rcx, utf8CodePage);
    t.Xor32(rdx, rdx);
    t.Lea(r8, rsi, 104);
    t.Load32(r9, rsi, 60);
    t.ShrImm(r9, 1);
    t.Lea(rax, rsp, letter + 1);
    t.Store(rsp, 32, rax);
    t.MovImm(rax, 1024);
    t.Store(rsp, 40, rax);
    t.StoreImm(rsp, 48, 0);
    t.StoreImm(rsp, 56, 0);
    r.sys("WideCharToMultiByte");
    zeroExtend(t, rax);
    t.Lea(rdx, rax, 1);
    t.Lea(rsi, rsp, letter);
    rt.call("make_str");
    appendText(rt, rsp, r.local(list));
    t.Label(r.label("next"));
    r.load(rsi, spare);
    t.Load32(rax, rsi, 0);
    t.Test(rax, rax);
    t.Jcc(Cond::E, r.label("read"));
    r.load(rcx, offset);
    t.Add(rcx, rax);
    r.store(offset, rcx);
    t.Jmp(r.label("entry"));
    t.Label(r.label("end"));
    r.freeLocal(buffer);
    r.load(rax, list);
    r.out();
}

// os_mtime and os_touch: a folder is refused with -3 before anything; only the last-write
// time is read or set.
void osTimes(Program& p, runtime& rt, const std::string& name) {
    const bool touch = name == "os_touch";
    prim r(p, rt, name,
           touch ? "rdi = path, rsi = Unix ms -> rax = 0, or -kind"
                 : "rdi = path -> rax = 0 and rcx = when it last changed, Unix ms; or rax = "
                   "-kind",
           {});
    Text& t = r.t;
    constexpr int32_t record = 64;
    enum { wide, when, handle, result };
    r.store(when, rsi);
    r.wide(wide);
    t.Mov(rcx, rax);
    t.Xor32(rdx, rdx);
    t.Lea(r8, rsp, record);
    r.sys("GetFileAttributesExW");
    jumpOnResult(t, Cond::E, r.label("failed"));
    t.Load32(rax, rsp, record);
    t.AndImm(rax, attrFolder);
    t.Jcc(Cond::E, r.label("file"));
    t.MovImm(rax, -3);
    t.Jmp(r.label("done"));
    t.Label(r.label("file"));
    if (!touch) {
        t.Load(rax, rsp, record + 20);
        t.Xor32(rdx, rdx);
        t.MovImm(rcx, kTicksPerMs);
        t.Div(rcx);
        t.MovAbs(rcx, kEpochMs);
        t.Sub(rax, rcx);
        r.store(when, rax);
        r.freeLocal(wide);
        r.load(rcx, when);
        t.Xor32(rax, rax);
        r.out();
    } else {
        r.load(rax, when);
        t.MovAbs(rcx, kEpochMs);
        t.Add(rax, rcx);
        t.MovImm(rcx, kTicksPerMs);
        t.IMul(rax, rcx);
        r.store(when, rax);
        r.load(rcx, wide);
        r.createFile(writeAttributes, shareAll, openExisting, attrNormal);
        t.CmpImm(rax, -1);
        t.Jcc(Cond::E, r.label("failed"));
        r.store(handle, rax);
        t.Mov(rcx, rax);
        t.Xor32(rdx, rdx);
        t.Xor32(r8, r8);
        t.Lea(r9, rsp, r.local(when));
        r.sys("SetFileTime");
        zeroExtend(t, rax);
        r.store(result, rax);
        r.load(rcx, handle);
        r.sys("CloseHandle");
        r.load(rax, result);
        t.Test(rax, rax);
        t.Jcc(Cond::E, r.label("failed"));
        t.Xor32(rax, rax);
        t.Jmp(r.label("done"));
    }
    t.Label(r.label("failed"));
    r.kind();
    t.Label(r.label("done"));
    r.freeLocal(wide);
    r.out();
}

// os_mkdir, os_rmdir and os_remove: one call on the path. Removing a name takes a file, or
// what Windows removes as a folder (an empty folder, a link or a junction to one).
void osChange(Program& p, runtime& rt, const std::string& name) {
    prim r(p, rt, name, "rdi = path -> rax = 0, or -kind", {});
    Text& t = r.t;
    r.wide(0);
    t.Mov(rcx, rax);
    if (name == "os_mkdir") {
        t.Xor32(rdx, rdx);
        r.sys("CreateDirectoryW");
    } else if (name == "os_rmdir") {
        r.sys("RemoveDirectoryW");
    } else {
        r.sys("DeleteFileW");
        jumpOnResult(t, Cond::NE, r.label("called"));
        r.sys("GetLastError");
        r.store(1, rax);
        r.load(rcx, 0);
        r.sys("RemoveDirectoryW");
        jumpOnResult(t, Cond::NE, r.label("called"));
        // Neither: the file's refusal is the answer.
        r.load(rcx, 1);
        r.sys("SetLastError");
        t.Xor32(rax, rax);
        t.Label(r.label("called"));
    }
    r.boolResult();
    r.freeLocal(0);
    r.out();
}

// os_is_root: the path as Windows finally resolves it (a link or a junction followed) is a
// drive's root ("C:\") or a share's ("\\server\share\").
void osIsRoot(Program& p, runtime& rt) {
    prim r(p, rt, "os_is_root",
           "rdi = path -> rax = 1 if it names the root of the file system or a drive", {}, 2176);
    Text& t = r.t;
    constexpr int32_t buffer = 64, units = 1024;
    enum { wide, handle, length };
    r.wide(wide);
    t.Mov(rcx, rax);
    r.createFile(readAttributes, shareAll, openExisting, flagBackup);
    r.store(handle, rax);
    r.freeLocal(wide);
    t.CmpImm(rax, -1);
    t.Jcc(Cond::E, r.label("no"));
    t.Mov(rcx, rax);
    t.Lea(rdx, rsp, buffer);
    t.MovImm(r8, units);
    t.Xor32(r9, r9);  // VOLUME_NAME_DOS
    r.sys("GetFinalPathNameByHandleW");
    zeroExtend(t, rax);
    r.store(length, rax);
    r.load(rcx, handle);
    r.sys("CloseHandle");
    r.load(rcx, length);
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, r.label("no"));
    t.CmpImm(rcx, units);
    t.Jcc(Cond::AE, r.label("no"));
    // rsi = the first unit after "\\?\" when the path begins with it, rcx = the units left.
    t.Lea(rsi, rsp, buffer);
    t.CmpImm(rcx, 4);
    t.Jcc(Cond::B, r.label("drive"));
    t.Load(rax, rsi, 0);
    t.MovAbs(rdx, 0x005C003F005C005C);  // \\?\ as UTF-16
    t.Cmp(rax, rdx);
    t.Jcc(Cond::NE, r.label("drive"));
    t.AddImm(rsi, 8);
    t.SubImm(rcx, 4);
    t.CmpImm(rcx, 4);
    t.Jcc(Cond::B, r.label("drive"));
    t.Load(rax, rsi, 0);
    t.MovAbs(rdx, 0x005C0043004E0055);  // UNC\ as UTF-16
    t.Cmp(rax, rdx);
    t.Jcc(Cond::NE, r.label("drive"));
    // A share: server and share and no more than a closing backslash.
    t.AddImm(rsi, 8);
    t.SubImm(rcx, 4);
    t.Xor32(rdx, rdx);
    t.Label(r.label("unc"));
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, r.label("unced"));
    t.Load16(rax, rsi, 0);
    t.AddImm(rsi, 2);
    t.Dec(rcx);
    t.CmpImm(rax, '\\');
    t.Jcc(Cond::NE, r.label("unc"));
    t.Test(rcx, rcx);
    t.Jcc(Cond::E, r.label("unced"));
    t.Inc(rdx);
    t.Jmp(r.label("unc"));
    t.Label(r.label("unced"));
    t.CmpImm(rdx, 1);
    t.Jcc(Cond::E, r.label("yes"));
    t.Jmp(r.label("no"));
    // A drive: "X:" and at most a backslash.
    t.Label(r.label("drive"));
    t.CmpImm(rcx, 2);
    t.Jcc(Cond::B, r.label("no"));
    t.CmpImm(rcx, 3);
    t.Jcc(Cond::A, r.label("no"));
    t.Load16(rax, rsi, 2);
    t.CmpImm(rax, ':');
    t.Jcc(Cond::NE, r.label("no"));
    t.CmpImm(rcx, 2);
    t.Jcc(Cond::E, r.label("yes"));
    t.Load16(rax, rsi, 4);
    t.CmpImm(rax, '\\');
    t.Jcc(Cond::NE, r.label("no"));
    yesNoAnswers(t, r.label("yes"), r.label("no"), [&] { r.out(); });
}

}  // namespace

void windows::folder(Program& p, runtime& rt, const std::string& name) {
    Text& t = p.Text;
    if (name == "os_list") return osList(p, rt);
    if (name == "os_entries") return osEntries(p, rt);
    if (name == "os_mode") {
        routineHead(t, name, "rdi = path -> rax = -1: Windows has no permission bits");
        t.MovImm(rax, -1);
        t.Ret();
        return;
    }
    if (name == "os_chmod") {
        routineHead(t, name, "rdi = path, rsi = bits -> rax = 0: nothing to do on Windows");
        t.Xor32(rax, rax);
        t.Ret();
        return;
    }
    if (name == "os_mtime" || name == "os_touch") return osTimes(p, rt, name);
    if (name == "os_mkdir" || name == "os_rmdir" || name == "os_remove") {
        return osChange(p, rt, name);
    }
    if (name == "os_is_root") return osIsRoot(p, rt);
    if (winfolders::walkRoutine(p, rt, name)) return;
    Faultf("codegen: unknown runtime routine %s", name);
}

}  // namespace mivo::codegen
