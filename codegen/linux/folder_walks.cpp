// The walks under a folder's clear and copy and a file's copy in built Linux programs. They
// work on open folders (openat, unlinkat, mkdirat, O_NOFOLLOW), so a link swapped in after a
// listing never leads them out of the folder; copies go through a temporary beside the target
// that only they made, renamed over it at the end. Each answers a [str]: "0", or the kind,
// what failed and the paths its message names.
#include "codegen/folder_walks.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "codegen/linux/folders.h"
#include "codegen/registry.h"

namespace mivo::codegen::linuxfolders {

using namespace assembler;

namespace {

constexpr int32_t sysClose = 3;
constexpr int32_t sysOpen = 2;
constexpr int32_t sysFstat = 5;
constexpr int32_t sysPread = 17;
constexpr int32_t sysPwrite = 18;
constexpr int32_t sysFsync = 74;
constexpr int32_t sysRename = 82;
constexpr int32_t sysMkdir = 83;
constexpr int32_t sysRmdir = 84;
constexpr int32_t sysUnlink = 87;
constexpr int32_t sysFchmod = 91;
constexpr int32_t sysOpenat = 257;
constexpr int32_t sysMkdirat = 258;
constexpr int32_t sysUnlinkat = 263;

constexpr int32_t oCloexec = 0x80000;
constexpr int32_t oNofollow = 0x20000;
constexpr int32_t oFolder = 0x10000 | oCloexec;
constexpr int32_t oNewFile = 1 | 0x40 | 0x80 | oNofollow | oCloexec;  // O_WRONLY|O_CREAT|O_EXCL
constexpr int32_t atRemoveDir = 0x200;
constexpr int32_t kCopyBuffer = 65536;

// The walks' frame on Linux: enter's, its words below rbp in rising addresses, the system
// record at rsp.
Slot firstWord(const walks::walk& w) {
    return -8 * ((w.words + 1) / 2 * 2);
}

// rax = the kernel's answer: -errno becomes -kind.
void toKind(walks::walk& w) {
    const std::string ok = w.fresh("kind");
    w.t.Test(rax, rax);
    w.t.Jcc(Cond::GE, ok);
    w.rt.call("os_kind");
    w.t.Label(ok);
}

// rax = the kernel's answer: -errno becomes the kind (positive), which goes to failed.
void failTo(walks::walk& w, const std::string& failed) {
    w.failIfNegative(failed, w.fresh("ok"), true);
}

// The primitives of the walks on Linux: system calls on open folders (openat, unlinkat, and
// O_NOFOLLOW where a name is not to be followed).
class linuxWalks final : public walks::walkTarget {
  public:
    Reg base() const override { return rbp; }
    Slot word(const walks::walk& w, int i) const override { return firstWord(w) + 8 * i; }
    void enter(walks::walk& w, int32_t record) const override {
        codegen::enter(*w.rt.p, record - firstWord(w));
    }
    void leave(const walks::walk& w) const override { codegen::leave(*w.rt.p); }

    void close(walks::walk& w, int i) const override {
        const std::string closed = w.fresh("closed");
        w.load(rdi, i);
        w.t.Test(rdi, rdi);
        w.t.Jcc(Cond::L, closed);
        w.t.MovImm(rax, sysClose);
        w.t.Syscall();
        w.set(i, -1);
        w.t.Label(closed);
    }
    // The *at calls take the entry's name alone.
    void entryName(walks::walk& w, int entry, int, int name) const override {
        w.load(rsi, entry);
        w.t.Inc(rsi);
        w.load(rdx, entry + 1);
        w.t.Dec(rdx);
        w.rt.call("cpath");
        w.store(name, rdi);
    }
    void unlinkEntry(walks::walk& w, int folder, int name, const std::string& gone,
                     const std::string& isFolder) const override {
        w.load(rdi, folder);
        w.load(rsi, name);
        w.t.Xor32(rdx, rdx);
        syscallRetrying(w.rt, sysUnlinkat);
        w.t.Test(rax, rax);
        w.t.Jcc(Cond::E, gone);
        w.t.CmpImm(rax, -21);  // EISDIR
        w.t.Jcc(Cond::E, isFolder);
        w.rt.call("os_kind");
    }
    void openSubfolder(walks::walk& w, int folder, int name) const override {
        w.load(rdi, folder);
        w.load(rsi, name);
        w.t.MovImm(rdx, oFolder | oNofollow);
        w.t.Xor32(r10, r10);
        syscallRetrying(w.rt, sysOpenat);
        toKind(w);
    }
    // What openat gave with O_NOFOLLOW and O_DIRECTORY is the folder's own entry.
    void checkSubfolder(walks::walk&, int, int, const std::string&,
                        const std::string&) const override {}
    void removeSubfolder(walks::walk& w, int folder, int name, int sub, int) const override {
        close(w, sub);
        w.load(rdi, folder);
        w.load(rsi, name);
        w.t.MovImm(rdx, atRemoveDir);
        syscallRetrying(w.rt, sysUnlinkat);
        toKind(w);
    }
    void openFolder(walks::walk& w, int path) const override {
        w.load(rdi, path);
        w.t.MovImm(rsi, oFolder);
        w.t.Xor32(rdx, rdx);
        syscallRetrying(w.rt, sysOpen);
        toKind(w);
    }
    void readAt(walks::walk& w) const override {
        syscallRetrying(w.rt, sysPread);
        toKind(w);
    }
    void writeAt(walks::walk& w) const override {
        syscallRetrying(w.rt, sysPwrite);
        toKind(w);
    }
    // The stat record that fstat fills.
    int32_t recordBytes() const override { return 144; }
    void identity(walks::walk& w, int folder, int id, const std::string& failed) const override {
        w.load(rdi, folder);
        w.t.Mov(rsi, rsp);
        syscallRetrying(w.rt, sysFstat);
        failTo(w, failed);
        w.t.Load(rax, rsp, 0);
        w.store(id, rax);
        w.t.Load(rax, rsp, 8);
        w.store(id + 1, rax);
    }
    void copyNames(walks::walk& w, int entry, int p, int, int name, int) const override {
        entryName(w, entry, p, name);
    }
    // An entry listed as a file or a folder is opened without following links, so one swapped
    // in meanwhile fails; a listed link is followed, as copies do.
    void openEntry(walks::walk& w, int folder, int entry, int name, const std::string& skip,
                   const std::string& failed) const override {
        Text& t = w.t;
        const std::string flags = w.fresh("flags"), opened = w.fresh("opened"),
                          unopened = w.fresh("unopened");
        t.MovImm(rdx, 0x800 | oCloexec | oNofollow);  // O_RDONLY | O_NONBLOCK
        w.load(rax, entry);
        t.LoadByte(rax, rax, 0);
        t.CmpImm(rax, '?');
        t.Jcc(Cond::NE, flags);
        t.MovImm(rdx, 0x800 | oCloexec);
        t.Label(flags);
        w.load(rdi, folder);
        w.load(rsi, name);
        t.Xor32(r10, r10);
        syscallRetrying(w.rt, sysOpenat);
        t.Test(rax, rax);
        t.Jcc(Cond::GE, opened);
        t.Mov(rcx, rax);
        w.load(rax, entry);
        t.LoadByte(rax, rax, 0);
        t.CmpImm(rax, '?');
        t.Jcc(Cond::NE, unopened);
        t.CmpImm(rcx, -2);  // a dangling link is left out
        t.Jcc(Cond::E, skip);
        t.CmpImm(rcx, -40);  // ELOOP
        t.Jcc(Cond::E, skip);
        t.Label(unopened);
        t.Mov(rax, rcx);
        w.rt.call("os_kind");
        t.Neg(rax);
        t.Jmp(failed);
        t.Label(opened);
    }
    void examine(walks::walk& w, int in, int, int mode, const std::string& folder,
                 const std::string& skip, const std::string& failed) const override {
        Text& t = w.t;
        w.load(rdi, in);
        t.Mov(rsi, rsp);
        syscallRetrying(w.rt, sysFstat);
        failTo(w, failed);
        t.Load32(rax, rsp, 24);
        w.store(mode, rax);
        t.AndImm(rax, 0xF000);
        t.CmpImm(rax, 0x4000);
        t.Jcc(Cond::E, folder);
        t.CmpImm(rax, 0x8000);
        t.Jcc(Cond::NE, skip);  // a device, a pipe or a socket is left out
    }
    void copyFile(walks::walk& w, int in, int dst, int name, int, int mode) const override {
        w.load(rdi, in);
        w.load(rsi, dst);
        w.load(rdx, name);
        w.load(rcx, mode);
        w.rt.call("os_copy_file");
    }
    void makeFolder(walks::walk& w, int dst, int name, int,
                    const std::string& failed) const override {
        w.load(rdi, dst);
        w.load(rsi, name);
        w.t.MovImm(rdx, 0700);
        syscallRetrying(w.rt, sysMkdirat);
        failTo(w, failed);
        openSubfolder(w, dst, name);
        w.kindOnFail(failed);
    }
    void finishFolder(walks::walk& w, int out, int mode, const std::string& failed) const override {
        w.load(rdi, out);
        w.load(rsi, mode);
        w.t.AndImm(rsi, 0777);
        syscallRetrying(w.rt, sysFchmod);
        failTo(w, failed);
    }
};

// A walk routine's frame: named slots below rbp, a counted text taking two (address, length).
struct frame : Frame {
    using Frame::Frame;

    // A constant text in rsi, rdx.
    void what(std::string_view text) {
        const std::string sym = "mivo_walk_" + std::string(text);
        rt.ascii(sym, text);
        t.LeaRIP(rsi, sym);
        t.MovImm(rdx, int32_t(text.size()));
    }
    // rax = the kind (positive): a new failure list of what, a and b (b at 0: the empty text).
    void fail(std::string_view text, int32_t a, int32_t b) {
        what(text);
        load(r8, a);
        load(r9, a - 8);
        if (b == 0) {
            t.Mov(r10, r8);
            t.Xor32(r11, r11);
        } else {
            load(r10, b);
            load(r11, b - 8);
        }
        rt.call("walk_fail");
    }
    // The listing at the slot, which holds a kind alone: what, a and b join it; rax = it.
    void addTo(int32_t list, std::string_view text, int32_t a, int32_t b) {
        what(text);
        load(r8, a);
        load(r9, a - 8);
        if (b == 0) {
            t.Mov(r10, r8);
            t.Xor32(r11, r11);
        } else {
            load(r10, b);
            load(r11, b - 8);
        }
        load(rax, list);
        rt.call("walk_add");
    }
    // Closes the descriptor at the slot when it is one, and marks it closed.
    void close(int32_t at) {
        const std::string open = rt.uniq(".Lwalk_closed");
        load(rdi, at);
        t.Test(rdi, rdi);
        t.Jcc(Cond::L, open);
        t.MovImm(rax, sysClose);
        t.Syscall();
        storeImm(at, -1);
        t.Label(open);
    }
    // rax = the kernel's answer; a negative one becomes the kind (positive) and jumps.
    void kindOnFail(const std::string& to) { failIfNegative(to, rt.uniq(".Lwalk_ok"), true); }
    // Whether element 0 of the listing at the slot is "0"; jumps to bad when not.
    void listedOr(int32_t list, const std::string& bad) {
        load(rax, list);
        t.Load(rax, rax, 0);
        t.Load(rcx, rax, 8);
        t.CmpImm(rcx, 1);
        t.Jcc(Cond::NE, bad);
        t.Load(rax, rax, 0);
        t.LoadByte(rax, rax, 0);
        t.CmpImm(rax, '0');
        t.Jcc(Cond::NE, bad);
    }
    // The listing's next entry into the slots entry (address, length), or to done.
    void nextEntry(int32_t list, int32_t index, int32_t entry, const std::string& done) {
        load(rax, list);
        load(rcx, index);
        t.Load(rdx, rax, 8);
        t.Cmp(rcx, rdx);
        t.Jcc(Cond::AE, done);
        t.Load(rax, rax, 0);
        t.Mov(rdx, rcx);
        t.ShlImm(rdx, 4);
        t.Add(rax, rdx);
        t.Load(rsi, rax, 0);
        t.Load(rdx, rax, 8);
        store(entry, rsi);
        store(entry - 8, rdx);
        t.Inc(rcx);
        store(index, rcx);
    }
    // The entry's name as a NUL-ended copy into the slot.
    void nameCopy(int32_t entry, int32_t at) {
        load(rsi, entry);
        t.Inc(rsi);
        load(rdx, entry - 8);
        t.Dec(rdx);
        rt.call("cpath");
        store(at, rdi);
    }
    // path_in of the folder text at the slot and the entry's name, into the slot at.
    void inside(int32_t folder, int32_t entry, int32_t at) {
        load(rsi, folder);
        load(rdx, folder - 8);
        load(rdi, entry);
        t.Inc(rdi);
        load(rcx, entry - 8);
        t.Dec(rcx);
        rt.call("path_in");
        store(at, rax);
        store(at - 8, rdx);
    }
    // ["0"]: a new list of the kind 0 alone.
    void success() {
        t.LeaRIP(rdx, rt.release(ir::ListOf(ir::TypeStr)));
        rt.call("list_new");
        t.Push(rax);
        t.Push(rax);
        t.Xor32(rcx, rcx);
        rt.call("dir_head");
        t.Pop(rax);
        t.Pop(rax);
    }
    void letterIs(int32_t entry, char letter, const std::string& to) {
        load(rax, entry);
        t.LoadByte(rax, rax, 0);
        t.CmpImm(rax, letter);
        t.Jcc(Cond::E, to);
    }
};

// os_copy_file: a new file of that name, made only by this copy, with the bytes and the
// permission bits, on the disk before it counts as copied.
void copyFile(runtime& rt) {
    frame f{rt, "os_copy_file"};
    Text& t = f.t;
    f.head(
        "rdi = an open file, rsi = a folder, rdx = a new name in it, rcx = the mode -> rax = 0, "
        "or -kind");
    constexpr Slot src = -8, dir = -16, name = -24, mode = -32, out = -40, result = -48;
    enter(*rt.p, 48);
    f.store(src, rdi);
    f.store(dir, rsi);
    f.store(name, rdx);
    f.store(mode, rcx);
    f.load(rdi, dir);
    f.load(rsi, name);
    t.MovImm(rdx, oNewFile);
    t.MovImm(r10, 0600);
    syscallRetrying(rt, sysOpenat);
    t.Test(rax, rax);
    t.Jcc(Cond::GE, f.label("made"));
    rt.call("os_kind");
    leave(*rt.p);
    t.Label(f.label("made"));
    f.store(out, rax);
    f.load(rdi, src);
    t.Mov(rsi, rax);
    rt.call("os_copy_bytes");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, f.label("close"));
    f.load(rdi, out);
    f.load(rsi, mode);
    t.AndImm(rsi, 0777);
    syscallRetrying(rt, sysFchmod);
    t.Test(rax, rax);
    t.Jcc(Cond::L, f.label("kind"));
    f.load(rdi, out);
    syscallRetrying(rt, sysFsync);
    t.Test(rax, rax);
    t.Jcc(Cond::L, f.label("kind"));
    t.Xor32(rax, rax);
    t.Jmp(f.label("close"));
    t.Label(f.label("kind"));
    rt.call("os_kind");
    t.Label(f.label("close"));
    f.store(result, rax);
    f.close(out);
    f.load(rax, result);
    leave(*rt.p);
}

// dir_copy: into a new temporary folder beside the target, renamed there at the end; a copy
// that stops on the way leaves nothing, and its message names the target, not the temporary.
void dirCopy(runtime& rt) {
    frame f{rt, "dir_copy"};
    Text& t = f.t;
    f.head("rsi, rdx = from, rdi, rcx = to -> rax = a new [str]: \"0\", or kind, what, a, b");
    constexpr Slot from = -8, to = -24, fromCopy = -40, toCopy = -48, temp = -56, src = -72,
                   dst = -80, result = -88, attempts = -96;
    // The stat record at rsp.
    enter(*rt.p, 256);
    f.store(from, rsi);
    f.store(from - 8, rdx);
    f.store(to, rdi);
    f.store(to - 8, rcx);
    for (int32_t at : {fromCopy, toCopy, temp}) f.storeImm(at, 0);
    for (int32_t at : {src, dst}) f.storeImm(at, -1);
    f.load(rsi, to);
    f.load(rdx, to - 8);
    rt.call("cpath");
    t.Test(rax, rax);
    t.Jcc(Cond::E, f.label("to"));
    // No folder has an empty name: the rename at the end is what the copy cannot make.
    t.MovImm(rax, 1);
    f.fail("rename", from, to);
    leave(*rt.p);
    t.Label(f.label("to"));
    f.store(toCopy, rdi);
    f.load(rsi, from);
    f.load(rdx, from - 8);
    rt.call("cpath");
    t.Test(rax, rax);
    t.Jcc(Cond::E, f.label("from"));
    t.MovImm(rax, 5);
    f.fail("list", from, 0);
    f.store(result, rax);
    t.Jmp(f.label("out"));
    t.Label(f.label("from"));
    f.store(fromCopy, rdi);
    f.storeImm(attempts, 16);
    t.Label(f.label("name"));
    f.load(rsi, to);
    f.load(rdx, to - 8);
    rt.call("copy_temp");
    f.store(temp, rax);
    f.store(temp - 8, rdx);
    t.Mov(rdi, rax);
    t.MovImm(rsi, 0700);
    syscallRetrying(rt, sysMkdir);
    t.Test(rax, rax);
    t.Jcc(Cond::GE, f.label("made"));
    f.store(result, rax);
    f.free(temp);
    f.storeImm(temp, 0);
    f.load(rax, result);
    t.CmpImm(rax, -17);  // EEXIST: another name
    t.Jcc(Cond::NE, f.label("unmade"));
    f.load(rcx, attempts);
    t.Dec(rcx);
    f.store(attempts, rcx);
    t.Jcc(Cond::NE, f.label("name"));
    t.Label(f.label("unmade"));
    rt.call("os_kind");
    t.Neg(rax);
    f.fail("mkdir", from, to);
    f.store(result, rax);
    t.Jmp(f.label("out"));
    t.Label(f.label("made"));
    f.load(rdi, fromCopy);
    t.MovImm(rsi, oFolder);
    t.Xor32(rdx, rdx);
    syscallRetrying(rt, sysOpen);
    f.kindOnFail(f.label("listfail"));
    f.store(src, rax);
    f.load(rdi, temp);
    t.MovImm(rsi, oFolder | oNofollow);
    t.Xor32(rdx, rdx);
    syscallRetrying(rt, sysOpen);
    f.kindOnFail(f.label("listfail"));
    f.store(dst, rax);
    f.load(rdi, src);
    f.load(rsi, from);
    f.load(rdx, from - 8);
    f.load(rcx, dst);
    f.load(r8, temp);
    f.load(r9, temp - 8);
    t.Xor32(r10, r10);
    t.Xor32(r11, r11);
    rt.call("os_copy_into");
    f.store(result, rax);
    t.Test(rax, rax);
    t.Jcc(Cond::NE, f.label("undo"));
    f.load(rdi, src);
    t.Mov(rsi, rsp);
    syscallRetrying(rt, sysFstat);
    t.Test(rax, rax);
    t.Jcc(Cond::L, f.label("moded"));
    f.load(rdi, dst);
    t.Load32(rsi, rsp, 24);
    t.AndImm(rsi, 0777);
    syscallRetrying(rt, sysFchmod);
    t.Label(f.label("moded"));
    f.close(src);
    f.load(rdi, temp);
    f.load(rsi, toCopy);
    syscallRetrying(rt, sysRename);
    f.kindOnFail(f.label("renamefail"));
    f.close(dst);
    f.success();
    f.store(result, rax);
    t.Jmp(f.label("out"));
    t.Label(f.label("listfail"));
    f.fail("list", from, 0);
    f.store(result, rax);
    t.Jmp(f.label("undo"));
    t.Label(f.label("renamefail"));
    f.fail("rename", from, to);
    f.store(result, rax);
    t.Label(f.label("undo"));
    f.close(src);
    f.load(rdi, dst);
    t.Test(rdi, rdi);
    t.Jcc(Cond::L, f.label("emptied"));
    f.load(rsi, temp);
    f.load(rdx, temp - 8);
    rt.call("os_empty_at");
    rt.call("unref");
    t.Label(f.label("emptied"));
    f.load(rdi, temp);
    syscallRetrying(rt, sysRmdir);
    f.close(dst);
    // The paths of the message name the target where they name the temporary.
    f.load(rax, result);
    t.Load(rcx, rax, 8);
    t.CmpImm(rcx, 4);
    t.Jcc(Cond::B, f.label("out"));
    for (int32_t at : {32, 48}) {
        f.load(rax, result);
        t.Load(rax, rax, 0);
        t.Load(rsi, rax, at);
        t.Load(rdx, rax, at + 8);
        f.load(rdi, temp);
        f.load(rcx, temp - 8);
        f.load(r8, to);
        f.load(r9, to - 8);
        rt.call("str_replace");
        t.Push(rax);
        t.Push(rdx);
        f.load(rax, result);
        t.Load(rax, rax, 0);
        t.Load(rax, rax, at);
        rt.call("unref");
        t.Pop(rdx);
        t.Pop(rcx);
        f.load(rax, result);
        t.Load(rax, rax, 0);
        t.Store(rax, at, rcx);
        t.Store(rax, at + 8, rdx);
    }
    t.Label(f.label("out"));
    f.free(temp);
    f.free(fromCopy);
    f.free(toCopy);
    f.load(rax, result);
    leave(*rt.p);
}

// file_copy: through an exclusively made temporary beside the target, with the source's
// permission bits, on the disk before it is renamed over the target.
void fileCopy(runtime& rt) {
    frame f{rt, "file_copy"};
    Text& t = f.t;
    f.head(
        "rsi, rdx = from, rdi, rcx = to -> rax = a new [str]: \"0\", or the kind and copy or "
        "rename");
    constexpr Slot from = -8, to = -24, fromCopy = -40, toCopy = -48, src = -56, out = -64,
                   temp = -72, kind = -80, attempts = -88, result = -96;
    // The stat record at rsp.
    enter(*rt.p, 256);
    f.store(from, rsi);
    f.store(from - 8, rdx);
    f.store(to, rdi);
    f.store(to - 8, rcx);
    for (int32_t at : {fromCopy, toCopy, temp}) f.storeImm(at, 0);
    for (int32_t at : {src, out}) f.storeImm(at, -1);
    rt.call("cpath");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, f.label("badname"));
    f.store(fromCopy, rdi);
    f.load(rsi, to);
    f.load(rdx, to - 8);
    rt.call("cpath");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, f.label("badname"));
    f.store(toCopy, rdi);
    f.load(rdi, fromCopy);
    t.MovImm(rsi, oCloexec);
    t.Xor32(rdx, rdx);
    syscallRetrying(rt, sysOpen);
    t.Test(rax, rax);
    t.Jcc(Cond::GE, f.label("opened"));
    rt.call("os_kind");
    t.Neg(rax);
    t.CmpImm(rax, 2);
    t.Jcc(Cond::NE, f.label("fail"));
    // Permission denied on a folder says it is a folder.
    f.load(rdi, fromCopy);
    rt.call("os_stat");
    t.Test(rax, rax);
    t.MovImm(rax, 2);
    t.Jcc(Cond::L, f.label("fail"));
    t.Add(rax, rcx);
    t.Jmp(f.label("fail"));
    t.Label(f.label("opened"));
    f.store(src, rax);
    f.storeImm(attempts, 16);
    t.Label(f.label("name"));
    f.load(rsi, to);
    f.load(rdx, to - 8);
    rt.call("copy_temp");
    f.store(temp, rax);
    t.Mov(rdi, rax);
    t.MovImm(rsi, 3);  // a new temporary: exclusive, never through a link, 0600
    rt.call("os_open");
    t.Test(rax, rax);
    t.Jcc(Cond::GE, f.label("temp"));
    f.store(kind, rax);
    f.free(temp);
    f.storeImm(temp, 0);
    f.load(rax, kind);
    t.CmpImm(rax, -10);
    t.Jcc(Cond::NE, f.label("notemp"));
    f.load(rcx, attempts);
    t.Dec(rcx);
    f.store(attempts, rcx);
    t.Jcc(Cond::NE, f.label("name"));
    t.Label(f.label("notemp"));
    t.Neg(rax);
    t.Jmp(f.label("fail"));
    t.Label(f.label("temp"));
    f.store(out, rax);
    f.load(rdi, src);
    t.Mov(rsi, rax);
    rt.call("os_copy_bytes");
    t.Test(rax, rax);
    t.Jcc(Cond::NE, f.label("undo"));
    f.load(rdi, src);
    t.Mov(rsi, rsp);
    syscallRetrying(rt, sysFstat);
    t.Test(rax, rax);
    t.Jcc(Cond::L, f.label("sync"));
    f.load(rdi, out);
    t.Load32(rsi, rsp, 24);
    t.AndImm(rsi, 0777);
    syscallRetrying(rt, sysFchmod);
    t.Test(rax, rax);
    t.Jcc(Cond::L, f.label("kind"));
    t.Label(f.label("sync"));
    f.load(rdi, out);
    syscallRetrying(rt, sysFsync);
    t.Test(rax, rax);
    t.Jcc(Cond::L, f.label("kind"));
    f.close(out);
    f.close(src);
    f.load(rdi, temp);
    f.load(rsi, toCopy);
    syscallRetrying(rt, sysRename);
    t.Test(rax, rax);
    t.Jcc(Cond::GE, f.label("done"));
    rt.call("os_kind");
    t.Neg(rax);
    f.store(kind, rax);
    f.load(rdi, temp);
    syscallRetrying(rt, sysUnlink);
    f.load(rax, kind);
    f.what("rename");
    t.Xor32(r8, r8);
    rt.call("walk_fail");
    f.store(result, rax);
    t.Jmp(f.label("out"));
    t.Label(f.label("done"));
    f.success();
    f.store(result, rax);
    t.Jmp(f.label("out"));
    t.Label(f.label("kind"));
    rt.call("os_kind");
    t.Label(f.label("undo"));
    t.Neg(rax);
    f.store(kind, rax);
    f.close(out);
    f.close(src);
    f.load(rdi, temp);
    syscallRetrying(rt, sysUnlink);
    f.load(rax, kind);
    t.Jmp(f.label("fail"));
    t.Label(f.label("badname"));
    t.MovImm(rax, 5);
    t.Label(f.label("fail"));
    f.store(kind, rax);
    f.close(out);
    f.close(src);
    f.load(rax, kind);
    f.what("copy");
    t.Xor32(r8, r8);
    rt.call("walk_fail");
    f.store(result, rax);
    t.Label(f.label("out"));
    f.free(temp);
    f.free(fromCopy);
    f.free(toCopy);
    f.load(rax, result);
    leave(*rt.p);
}

}  // namespace

bool walkRoutine(Program&, runtime& rt, const std::string& name) {
    static const linuxWalks target;
    if (walks::emitWalk(rt, target, name)) return true;
    if (name == "os_copy_file") {
        copyFile(rt);
    } else if (name == "dir_copy") {
        dirCopy(rt);
    } else if (name == "file_copy") {
        fileCopy(rt);
    } else {
        return false;
    }
    return true;
}

}  // namespace mivo::codegen::linuxfolders
