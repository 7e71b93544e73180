// Folders, renames, permission bits and file times in built programs. The path routines make
// the NUL-ended copy, call the target's primitive and answer a kind (0 for success), a flag,
// the bits or a listing, and never raise; the two time routines raise the file errors. Also
// the pieces the folder walks share: the failure lists, a path inside a folder, the name of a
// copy's temporary, and the display of file and folder values.
#include "codegen/folders.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "codegen/files.h"
#include "codegen/registry.h"
#include "ir/subops.h"

namespace mivo::codegen {

using namespace assembler;

namespace {

constexpr std::string_view kChangeContract =
    "rsi, rdx = path -> rax = 0, or the kind of what went wrong";

// dir_make, dir_delete and file_unlink: one primitive on the path, its kind turned positive.
void dirChange(runtime& rt, const std::string& name, const std::string& primitive) {
    Text& t = rt.p->Text;
    routineHead(t, name, kChangeContract);
    constexpr Slot copy = -8;
    enter(*rt.p, 16);
    pathCopy(rt, copy, ".L" + name + "_bad");
    rt.call(primitive);
    freeKeepingResult(rt, copy);
    t.Label(".L" + name + "_bad");
    t.Neg(rax);
    leave(*rt.p);
}

void dirIs(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "dir_is", "rsi, rdx = path -> rax = 1 if it is a folder, else 0");
    constexpr Slot copy = -8;
    enter(*rt.p, 16);
    pathCopy(rt, copy, ".Ldir_is_no");
    rt.call("os_stat");
    freeKeepingResult(rt, copy);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Ldir_is_no");
    t.Mov(rax, rcx);
    leave(*rt.p);
    t.Label(".Ldir_is_no");
    t.Xor32(rax, rax);
    leave(*rt.p);
}

void dirList(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "dir_list",
                "rsi, rdx = path -> rax = a new [str]: the kind as text, then each entry");
    constexpr Slot copy = -8;
    enter(*rt.p, 16);
    pathCopy(rt, copy, ".Ldir_list_bad");
    rt.call("os_list");
    freeKeepingResult(rt, copy);
    leave(*rt.p);
    t.Label(".Ldir_list_bad");
    t.Xor32(rdi, rdi);
    t.MovImm(rsi, 5);
    rt.call("os_list");
    leave(*rt.p);
}

void fileRename(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "file_rename", "rsi, rdx = from, r8, r9 = to -> rax = 0, or the kind");
    constexpr Slot toLen = -8, to = -16, fromCopy = -24, toCopy = -32;
    enter(*rt.p, 32);
    t.Store(rbp, toLen, r8);
    t.Store(rbp, to, r9);
    pathCopy(rt, fromCopy, ".Lfile_rename_bad");
    t.Load(rsi, rbp, to);
    t.Load(rdx, rbp, toLen);
    pathCopy(rt, toCopy, ".Lfile_rename_bad2");
    t.Mov(rsi, rdi);
    t.Load(rdi, rbp, fromCopy);
    rt.call("os_rename");
    freeKeepingResult(rt, fromCopy);
    freeKeepingResult(rt, toCopy);
    t.Neg(rax);
    leave(*rt.p);
    t.Label(".Lfile_rename_bad2");
    t.Load(rax, rbp, fromCopy);
    rt.call("free");
    t.Label(".Lfile_rename_bad");
    t.MovImm(rax, 5);
    leave(*rt.p);
}

void fileMode(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "file_mode", "rsi, rdx = path -> rax = its permission bits, or -1");
    constexpr Slot copy = -8;
    enter(*rt.p, 16);
    pathCopy(rt, copy, ".Lfile_mode_none");
    rt.call("os_mode");
    freeKeepingResult(rt, copy);
    t.Test(rax, rax);
    t.Jcc(Cond::L, ".Lfile_mode_none");
    leave(*rt.p);
    t.Label(".Lfile_mode_none");
    t.MovImm(rax, -1);
    leave(*rt.p);
}

void fileChmod(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "file_chmod", "rsi, rdx = path, r8 = bits -> rax = 0, or the kind");
    constexpr Slot copy = -8, bits = -16;
    enter(*rt.p, 16);
    t.Store(rbp, bits, r8);
    pathCopy(rt, copy, ".Lfile_chmod_bad");
    t.Load(rsi, rbp, bits);
    rt.call("os_chmod");
    freeKeepingResult(rt, copy);
    t.Label(".Lfile_chmod_bad");
    t.Neg(rax);
    leave(*rt.p);
}

// file_time and file_touch. The primitive answers the kind apart from the time, so a file
// changed in the last seconds before 1970 reads as its time and not as a failure.
void fileTimes(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const bool touch = name == "file_touch";
    const std::string fail = ".L" + name + "_fail";
    if (touch) {
        routineHead(t, name,
                    "rsi, rdx = path, r10 = Unix ms, r8/r9 = position: set when it last changed");
    } else {
        routineHead(t, name,
                    "rsi, rdx = path, r8/r9 = position -> rax = when it last changed, Unix ms");
    }
    // The path and the position, each with its length a word below, the copy and the time.
    constexpr Slot path = -8, pos = -24, copy = -40, when = -48;
    enter(*rt.p, 48);
    t.Store(rbp, path, rsi);
    t.Store(rbp, path - 8, rdx);
    t.Store(rbp, pos, r8);
    t.Store(rbp, pos - 8, r9);
    t.Store(rbp, when, r10);
    pathCopy(rt, copy, fail);
    if (touch) t.Load(rsi, rbp, when);
    rt.call(touch ? "os_touch" : "os_mtime");
    freeKeepingResult(rt, copy);
    t.Test(rax, rax);
    t.Jcc(Cond::L, fail);
    t.Mov(rax, rcx);
    leave(*rt.p);
    t.Label(fail);
    raiseFileError(rt, touch ? 10 : 9, path, pos);
}

void dirHead(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "dir_head", "rax = list, rcx = kind: append the kind's digits");
    // The digits are written from rbp + digits up.
    constexpr Slot list = -8, digits = -48;
    enter(*rt.p, 48);
    t.Store(rbp, list, rax);
    t.Mov(rax, rcx);
    t.Lea(rdi, rbp, digits);
    rt.call("itoa");
    t.Lea(rsi, rbp, digits);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rsi);
    rt.call("make_str");
    appendText(rt, rbp, list);
    leave(*rt.p);
}

// walk_fail and walk_add: the failure list of a walk or a copy: the kind's digits, what
// failed, and the two paths that its message names; with r8 = 0 only what failed.
void walkFail(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const bool add = name == "walk_add";
    if (add) {
        routineHead(
            t, name,
            "rax = a list, rsi, rdx = what, r8, r9 = a (r8 = 0: none), r10, r11 = b -> rax = "
            "the list with them after its texts");
    } else {
        routineHead(
            t, name,
            "rax = kind, rsi, rdx = what, r8, r9 = a (r8 = 0: none), r10, r11 = b -> rax = a "
            "new [str]: kind, what, a, b");
    }
    // The list, then the texts what, a and b, each with its length a word below.
    constexpr Slot list = -8, what = -16, a = -32, b = -48;
    enter(*rt.p, 64);
    t.Store(rbp, what, rsi);
    t.Store(rbp, what - 8, rdx);
    t.Store(rbp, a, r8);
    t.Store(rbp, a - 8, r9);
    t.Store(rbp, b, r10);
    t.Store(rbp, b - 8, r11);
    if (add) {
        t.Store(rbp, list, rax);
    } else {
        t.Push(rax);
        t.Push(rax);
        t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
        rt.call("list_new");
        t.Store(rbp, list, rax);
        t.Pop(rcx);
        t.Pop(rcx);
        rt.call("dir_head");
    }
    const std::string done = ".L" + name + "_done";
    for (int32_t at : {-16, -32, -48}) {
        if (at == -32) {
            t.Load(rax, rbp, a);
            t.Test(rax, rax);
            t.Jcc(Cond::E, done);
        }
        t.Load(rsi, rbp, at);
        t.Load(rdx, rbp, at - 8);
        rt.call("make_str");
        appendText(rt, rbp, list);
    }
    t.Label(done);
    t.Load(rax, rbp, list);
    leave(*rt.p);
}

// path_in: the name inside the folder, as the folder library joins them: the name alone in
// ".", no second "/" after a folder that ends in one.
void pathIn(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "path_in",
                "rsi, rdx = folder, rdi, rcx = name -> rax, rdx = a new text: the path");
    rt.ascii("mivo_slash", "/");
    t.CmpImm(rdx, 1);
    t.Jcc(Cond::NE, ".Lpath_in_slash");
    t.LoadByte(rax, rsi, 0);
    t.CmpImm(rax, '.');
    t.Jcc(Cond::NE, ".Lpath_in_slash");
    t.Mov(rsi, rdi);
    t.Mov(rdx, rcx);
    rt.call("make_str");
    t.Ret();
    t.Label(".Lpath_in_slash");
    t.Push(rsi);
    t.Push(rdx);
    t.Test(rdx, rdx);
    t.Jcc(Cond::E, ".Lpath_in_join");
    t.Mov(rax, rsi);
    t.Add(rax, rdx);
    t.LoadByte(rax, rax, -1);
    t.CmpImm(rax, '/');
    t.Jcc(Cond::E, ".Lpath_in_two");
    t.Label(".Lpath_in_join");
    t.LeaRIP(rax, "mivo_slash");
    t.Push(rax);
    t.PushImm(1);
    t.Push(rdi);
    t.Push(rcx);
    t.MovImm(rcx, 3);
    rt.call("concat");
    t.AddImm(rsp, 48);
    t.Ret();
    t.Label(".Lpath_in_two");
    t.Push(rdi);
    t.Push(rcx);
    t.MovImm(rcx, 2);
    rt.call("concat");
    t.AddImm(rsp, 32);
    t.Ret();
}

// copy_temp: the folder part of the path, ".", its last part, ".mivo-copy-" and 12 random hex
// digits, as the interpreter names a copy's temporary.
void copyTemp(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(
        t, "copy_temp",
        "rsi, rdx = path -> rax = a temporary name beside it (NUL-ended), rdx = its length");
    // The path, its length less trailing slashes (kept), the new block, where the last part
    // begins and the path's whole length.
    constexpr Slot path = -8, kept = -16, block = -24, last = -40, pathLen = -64;
    enter(*rt.p, 64);
    t.Store(rbp, path, rsi);
    t.Store(rbp, pathLen, rdx);
    t.Label(".Lcopy_temp_trim");
    t.CmpImm(rdx, 1);
    t.Jcc(Cond::BE, ".Lcopy_temp_trimmed");
    t.Mov(rax, rsi);
    t.Add(rax, rdx);
    t.LoadByte(rax, rax, -1);
    t.CmpImm(rax, '/');
    t.Jcc(Cond::NE, ".Lcopy_temp_trimmed");
    t.Dec(rdx);
    t.Jmp(".Lcopy_temp_trim");
    t.Label(".Lcopy_temp_trimmed");
    t.Store(rbp, kept, rdx);
    t.Load(rcx, rbp, pathLen);
    t.Lea(rcx, rcx, 16);
    t.Add(rcx, rcx);
    rt.call("alloc");
    t.Store(rbp, block, rax);
    // rcx = the length up to the last "/" before the length at [rbp + from], "/" included.
    auto lastSlash = [&](Slot from, const std::string& stem) {
        const std::string loop = ".Lcopy_temp_" + stem, found = loop + "_found";
        t.Load(rcx, rbp, from);
        t.Label(loop);
        t.Test(rcx, rcx);
        t.Jcc(Cond::E, found);
        t.Load(rax, rbp, path);
        t.Add(rax, rcx);
        t.LoadByte(rax, rax, -1);
        t.CmpImm(rax, '/');
        t.Jcc(Cond::E, found);
        t.Dec(rcx);
        t.Jmp(loop);
        t.Label(found);
    };
    // Trailing slashes only say the path is a folder: the last part is the one before them and
    // the folder part ends where it begins, so "out/" gets its temporary beside "out", as in the
    // interpreter.
    lastSlash(kept, "base");
    t.Store(rbp, last, rcx);
    t.Load(rdi, rbp, block);
    t.Load(rsi, rbp, path);
    t.RepMovsb();
    t.StoreByteImm(rdi, 0, '.');
    t.Inc(rdi);
    t.Load(rsi, rbp, path);
    t.Load(rax, rbp, last);
    t.Add(rsi, rax);
    t.Load(rcx, rbp, kept);
    t.Sub(rcx, rax);
    t.RepMovsb();
    rt.putConst("mivo_copy_mark", ".mivo-copy-");
    rt.call("random_hex");
    t.Load(rax, rbp, block);
    t.Mov(rdx, rdi);
    t.Sub(rdx, rax);
    leave(*rt.p);
}

// random_hex: the temporaries' names end in 12 hex digits from the system's random source.
void randomHex(runtime& rt) {
    Text& t = rt.p->Text;
    routineHead(t, "random_hex",
                "rdi = where -> rdi = after 12 random lower-case hex digits written there");
    // The write position; the random bytes from rbp + bytes up.
    constexpr Slot at = -8, bytes = -32;
    enter(*rt.p, 32);
    t.Store(rbp, at, rdi);
    t.Lea(rdi, rbp, bytes);
    t.MovImm(rcx, 6);
    rt.call("os_random");
    t.Load(rdi, rbp, at);
    t.Xor32(rdx, rdx);
    t.Label(".Lrandom_hex_byte");
    t.CmpImm(rdx, 6);
    t.Jcc(Cond::E, ".Lrandom_hex_done");
    t.Lea(rax, rbp, bytes);
    t.Add(rax, rdx);
    t.LoadByte(rax, rax, 0);
    t.Mov(rcx, rax);
    t.ShrImm(rax, 4);
    for (int half = 0; half < 2; half++) {
        const std::string digit = ".Lrandom_hex_digit" + std::to_string(half);
        t.CmpImm(rax, 10);
        t.Jcc(Cond::B, digit);
        t.AddImm(rax, 'a' - '0' - 10);
        t.Label(digit);
        t.AddImm(rax, '0');
        t.StoreByte(rdi, 0, al);
        t.Inc(rdi);
        t.Mov(rax, rcx);
        t.AndImm(rax, 15);
    }
    t.Inc(rdx);
    t.Jmp(".Lrandom_hex_byte");
    t.Label(".Lrandom_hex_done");
    leave(*rt.p);
}

// show_file and show_folder: the kind, and the path between quotes exactly as it is.
void showPath(runtime& rt, const std::string& name) {
    Text& t = rt.p->Text;
    const bool file = name == "show_file";
    routineHead(t, name,
                file ? "rsi, rdx = path; writes file(\"path\")"
                     : "rsi, rdx = path; writes folder(\"path\")");
    constexpr Slot path = -8;
    enter(*rt.p, 16);
    t.Store(rbp, path, rsi);
    t.Store(rbp, path - 8, rdx);
    if (file) {
        rt.write("mivo_file_open", "file(\"");
    } else {
        rt.write("mivo_folder_open", "folder(\"");
    }
    t.Load(rsi, rbp, path);
    t.Load(rdx, rbp, path - 8);
    rt.call("out");
    rt.write("mivo_file_close", "\")");
    leave(*rt.p);
}

// The folder primitives of the target.
const std::set<std::string, std::less<>> kTargetNames = {
    "os_list",   "os_entries",  "os_mode",      "os_mtime",     "os_touch",
    "os_mkdir",  "os_rmdir",    "os_chmod",     "os_remove",    "os_is_root",
    "os_owner",  "os_empty_at", "os_copy_into", "os_copy_file", "os_copy_bytes",
    "dir_clear", "dir_copy",    "file_copy",    "os_dir_open",  "os_is_child"};

}  // namespace

void folderRoutines(routineFamily& f) {
    static const plainRoutine routines[] = {
        {"dir_is", dirIs},       {"dir_list", dirList},     {"file_rename", fileRename},
        {"file_mode", fileMode}, {"file_chmod", fileChmod}, {"path_in", pathIn},
        {"copy_temp", copyTemp}, {"random_hex", randomHex}, {"dir_head", dirHead},
    };
    f.add(routines);
    f.add("dir_make",
          [](runtime& rt, const std::string& name) { dirChange(rt, name, "os_mkdir"); });
    f.add("dir_delete",
          [](runtime& rt, const std::string& name) { dirChange(rt, name, "os_rmdir"); });
    f.add("file_unlink",
          [](runtime& rt, const std::string& name) { dirChange(rt, name, "os_remove"); });
    for (std::string_view n : {"file_time", "file_touch"}) f.add(n, fileTimes);
    for (std::string_view n : {"walk_fail", "walk_add"}) f.add(n, walkFail);
    for (std::string_view n : {"show_file", "show_folder"}) f.add(n, showPath);
    for (std::string_view n : kTargetNames)
        f.add(n, [](runtime& rt, const std::string& name) { rt.os->folder(*rt.p, rt, name); });
}

void folderCode(Program& p, runtime& rt, const ir::Instr& in,
                const std::function<void()>& position) {
    Text& t = p.Text;
    // One path in rsi, rdx; a result in rax.
    auto onePath = [&](std::string_view routine) {
        t.Load(rsi, rsp, 8);
        t.Load(rdx, rsp, 0);
        rt.call(routine);
        done(p, rt, 2, {1}, {rax});
    };
    // Two paths: the first in rsi, rdx, the second in rdi, rcx.
    auto twoPaths = [&](std::string_view routine) {
        t.Load(rcx, rsp, 0);
        t.Load(rdi, rsp, 8);
        t.Load(rdx, rsp, 16);
        t.Load(rsi, rsp, 24);
        rt.call(routine);
        done(p, rt, 4, {1, 3}, {rax});
    };
    switch (in.Op) {
        case ir::DIR_MAKE:
            return onePath("dir_make");
        case ir::DIR_DELETE:
            return onePath("dir_delete");
        case ir::DIR_IS:
            return onePath("dir_is");
        case ir::FILE_MODE:
            return onePath("file_mode");
        case ir::UNLINK:
            return onePath("file_unlink");
        case ir::DIR_LIST:
            if (in.B == int64_t(ir::DirListSub::Clear)) return onePath("dir_clear");
            if (in.B == int64_t(ir::DirListSub::Copy)) return twoPaths("dir_copy");
            if (in.B == int64_t(ir::DirListSub::Find)) {
                // Built programs find through the library's own walk (find asks __built()),
                // so the interpreter's one-pass walk is never reached here.
                const std::string_view fault = "runtime error: internal fault: find in one pass\n";
                rt.ascii("mivo_find_fault", fault);
                t.LeaRIP(rsi, "mivo_find_fault");
                t.MovImm(rdx, int32_t(fault.size()));
                rt.call("panic");
                done(p, rt, 4, {1, 3}, {rax});
                return;
            }
            return onePath("dir_list");
        case ir::RENAME:
            if (in.B == int64_t(ir::RenameSub::Copy)) return twoPaths("file_copy");
            t.Load(r8, rsp, 0);
            t.Load(r9, rsp, 8);
            t.Load(rdx, rsp, 16);
            t.Load(rsi, rsp, 24);
            rt.call("file_rename");
            done(p, rt, 4, {1, 3}, {rax});
            return;
        case ir::FILE_CHMOD:
            t.Load(r8, rsp, 0);
            t.Load(rdx, rsp, 8);
            t.Load(rsi, rsp, 16);
            rt.call("file_chmod");
            done(p, rt, 3, {2}, {rax});
            return;
        case ir::FILE_TIME:
            t.Load(rsi, rsp, 8);
            t.Load(rdx, rsp, 0);
            position();
            rt.call("file_time");
            done(p, rt, 2, {1}, {rax});
            return;
        default:  // FILE_TOUCH
            t.Load(r10, rsp, 0);
            t.Load(rdx, rsp, 8);
            t.Load(rsi, rsp, 16);
            position();
            rt.call("file_touch");
            done(p, rt, 3, {2}, {});
            return;
    }
}

}  // namespace mivo::codegen
